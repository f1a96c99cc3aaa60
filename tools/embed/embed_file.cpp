// Build-time generator: turns a file into a C++ source holding its bytes and its fixed entity tag, so the
// executable serves it without reading anything from disk.
//
//   qb_embed_file file <symbol> <input> <output.cpp> [<token> <file>...]
//       Embeds <input>. With a token, every occurrence of it in the input is first replaced by the digest of the
//       listed files (their bytes one after the other); the token must occur.
//   qb_embed_file digest <symbol> <output.cpp> <file>...
//       Writes the digest of the listed files as a text constant.
//   qb_embed_file table <symbol> <manifest> <output.cpp> <output.bin>
//       Embeds many files as one sorted table. The manifest has one "<path>\t<file>" line per entry. Distinct
//       contents are written once, one after the other, into <output.bin>, which the generated source pulls in with
//       the assembler's .incbin (no array literal); it defines qb::embedded::<symbol> (EmbeddedFile[], sorted by
//       path) and <symbol>_count.
//
// The generated symbols live in namespace qb::embedded: <symbol>_bytes, <symbol>_size and <symbol>_etag (file), or
// <symbol> (digest). The entity tag is the SipHash-1-3 of the embedded bytes in double quotes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "siphash13.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::string digest_of(const std::vector<std::string>& paths) {
  std::string all;
  for (const auto& p : paths) all += read_file(p);
  return qb::embed::siphash13_hex(all);
}

// Writes only when the content differs, so an unchanged asset does not rebuild its dependents.
void write_if_changed(const std::string& path, const std::string& text) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      if (read_file(path) == text) return;
    } catch (const std::exception&) {
    }
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

std::string file_source(const std::string& symbol, const std::string& input_name, const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 5 + 512);
  out += "// Generated at build time from " + input_name + "; do not edit.\n";
  out += "#include <cstddef>\n\nnamespace qb::embedded {\n\n";
  out += "extern const unsigned char " + symbol + "_bytes[];\n";
  out += "extern const std::size_t " + symbol + "_size;\n";
  out += "extern const char " + symbol + "_etag[];\n\n";
  out += "// One NUL byte more than the file holds, so an empty file is a valid array too.\n";
  out += "alignas(16) const unsigned char " + symbol + "_bytes[] = {\n";
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += digits[b >> 4];
    out += digits[b & 0xf];
    out += (i % 20 == 19) ? ",\n" : ",";
  }
  out += "0x00};\n";
  out += "const std::size_t " + symbol + "_size = " + std::to_string(bytes.size()) + ";\n";
  out += "const char " + symbol + "_etag[] = \"\\\"" + qb::embed::siphash13_hex(bytes) + "\\\"\";\n\n";
  out += "}  // namespace qb::embedded\n";
  return out;
}

// A C++ string literal holding `text` exactly.
std::string cpp_literal(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xf];
      out += "\"\"";  // ends the escape before a following hex digit
    }
  }
  return out + "\"";
}

int table(const std::string& symbol, const std::string& manifest, const std::string& out_cpp,
          const std::string& out_bin) {
  struct Entry {
    std::string path;
    std::size_t offset = 0, size = 0;
    std::string etag;
  };
  std::map<std::string, Entry> entries;        // sorted by path, byte order
  std::map<std::string, std::size_t> offsets;  // distinct content -> its offset in the blob
  std::string blob;
  std::istringstream lines(read_file(manifest));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) throw std::runtime_error("bad manifest line: " + line);
    std::string path = line.substr(0, tab);
    std::string bytes = read_file(line.substr(tab + 1));
    auto [at, fresh] = offsets.try_emplace(bytes, blob.size());
    if (fresh) blob += bytes;
    Entry e{path, at->second, bytes.size(), "\"" + qb::embed::siphash13_hex(bytes) + "\""};
    if (!entries.emplace(path, std::move(e)).second) throw std::runtime_error("path listed twice: " + path);
  }
  write_if_changed(out_bin, blob);

  const std::string blob_symbol = "qb_embedded_" + symbol + "_blob";
  std::string out;
  out += "// Generated at build time from " + std::filesystem::path(manifest).filename().string() + "; do not edit.\n";
  out += "#include \"common/embedded_file.hpp\"\n\n";
  // The blob's digest and size sit inside the assembler text, so the compiler (and a compiler cache) sees new
  // text whenever the included bytes change.
  std::string assembly;
  assembly += ".section .rodata." + blob_symbol + ",\"a\"\n";
  assembly += ".balign 16\n";
  assembly += ".globl " + blob_symbol + "\n";
  assembly += ".type " + blob_symbol + ", @object\n";
  assembly += blob_symbol + ":\n";
  assembly += "# digest " + qb::embed::siphash13_hex(blob) + " size " + std::to_string(blob.size()) + "\n";
  assembly += ".incbin \"" + std::filesystem::absolute(out_bin).string() + "\"\n";
  assembly += ".byte 0\n";  // one byte more, so an empty blob is still an object
  assembly += ".size " + blob_symbol + ", " + std::to_string(blob.size() + 1) + "\n";
  assembly += ".previous\n";
  out += "__asm__(" + cpp_literal(assembly) + ");\n\n";
  out += "extern \"C\" const unsigned char " + blob_symbol + "[];\n\n";
  out += "namespace qb::embedded {\n\n";
  out += "extern const EmbeddedFile " + symbol + "[];\n";
  out += "extern const std::size_t " + symbol + "_count;\n\n";
  out += "const EmbeddedFile " + symbol + "[] = {\n";
  for (const auto& [path, e] : entries) {
    out += "    {" + cpp_literal(path) + ", " + blob_symbol + " + " + std::to_string(e.offset) + ", " +
           std::to_string(e.size) + ", " + cpp_literal(e.etag) + "},\n";
  }
  if (entries.empty()) out += "    {{}, nullptr, 0, {}},\n";
  out += "};\n";
  out += "const std::size_t " + symbol + "_count = " + std::to_string(entries.size()) + ";\n\n";
  out += "}  // namespace qb::embedded\n";
  write_if_changed(out_cpp, out);
  return 0;
}

int usage() {
  std::cerr << "usage: qb_embed_file file <symbol> <input> <output.cpp> [<token> <file>...]\n"
               "       qb_embed_file digest <symbol> <output.cpp> <file>...\n"
               "       qb_embed_file table <symbol> <manifest> <output.cpp> <output.bin>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 4 && args[0] == "file") {
      const std::string& symbol = args[1];
      std::string bytes = read_file(args[2]);
      if (args.size() > 4) {
        if (args.size() < 6) return usage();
        const std::string& token = args[4];
        std::string digest = digest_of({args.begin() + 5, args.end()});
        std::size_t at = bytes.find(token);
        if (at == std::string::npos) {
          std::cerr << "qb_embed_file: " << args[2] << " does not contain " << token << "\n";
          return 1;
        }
        for (; at != std::string::npos; at = bytes.find(token, at + digest.size()))
          bytes.replace(at, token.size(), digest);
      }
      write_if_changed(args[3], file_source(symbol, std::filesystem::path(args[2]).filename().string(), bytes));
      return 0;
    }
    if (args.size() >= 4 && args[0] == "digest") {
      const std::string& symbol = args[1];
      std::string text = "// Generated at build time; do not edit.\nnamespace qb::embedded {\n\nextern const char " +
                         symbol + "[];\nconst char " + symbol + "[] = \"" + digest_of({args.begin() + 3, args.end()}) +
                         "\";\n\n}  // namespace qb::embedded\n";
      write_if_changed(args[2], text);
      return 0;
    }
    if (args.size() == 5 && args[0] == "table") return table(args[1], args[2], args[3], args[4]);
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "qb_embed_file: " << e.what() << "\n";
    return 1;
  }
}
