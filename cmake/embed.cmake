# Files embedded into the executable at build time: each becomes a generated C++ source holding its bytes and its
# fixed entity tag (SipHash-1-3 of the bytes), so nothing is read from disk at run time.

if(NOT TARGET qb_embed_file)
  add_executable(qb_embed_file ${CMAKE_SOURCE_DIR}/tools/embed/embed_file.cpp)
  target_compile_options(qb_embed_file PRIVATE ${QB_WARNINGS})
endif()

# qb_embed_file(<out_var> SYMBOL <name> INPUT <file> [TOKEN <text> DIGEST_OF <file>...])
# Generates <name>.cpp defining qb::embedded::<name>_bytes, <name>_size and <name>_etag, and appends its path to
# <out_var>. With TOKEN, every occurrence of <text> in the file is replaced by the digest of the DIGEST_OF files.
function(qb_embed_file out_var)
  cmake_parse_arguments(ARG "" "SYMBOL;INPUT;TOKEN" "DIGEST_OF" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  set(extra)
  if(ARG_TOKEN)
    set(extra ${ARG_TOKEN} ${ARG_DIGEST_OF})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND qb_embed_file file ${ARG_SYMBOL} ${ARG_INPUT} ${output} ${extra}
    DEPENDS qb_embed_file ${ARG_INPUT} ${ARG_DIGEST_OF}
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()

# qb_embed_digest(<out_var> SYMBOL <name> FILES <file>...)
# Generates <name>.cpp defining the text constant qb::embedded::<name>: the digest of the files' bytes in order.
function(qb_embed_digest out_var)
  cmake_parse_arguments(ARG "" "SYMBOL" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND qb_embed_file digest ${ARG_SYMBOL} ${output} ${ARG_FILES}
    DEPENDS qb_embed_file ${ARG_FILES}
    COMMENT "Digesting ${ARG_SYMBOL}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()

# qb_embed_table(<out_var> SYMBOL <name> MANIFEST <file> INPUTS <file>...)
# Generates <name>.cpp defining the sorted table qb::embedded::<name> (EmbeddedFile, see src/common/embedded_file.hpp)
# and <name>_count from the manifest's "<path>\t<file>" lines; the bytes are pulled in with .incbin from one generated
# blob of the distinct contents. INPUTS are the files the manifest names, so a changed file regenerates the table.
function(qb_embed_table out_var)
  cmake_parse_arguments(ARG "" "SYMBOL;MANIFEST" "INPUTS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.bin)
  add_custom_command(
    OUTPUT ${output} ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND qb_embed_file table ${ARG_SYMBOL} ${ARG_MANIFEST} ${output} ${blob}
    DEPENDS qb_embed_file ${ARG_MANIFEST} ${ARG_INPUTS}
    COMMENT "Embedding the ${ARG_SYMBOL} table"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()
