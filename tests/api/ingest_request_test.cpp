/*
 * Checks how a JSON ingest body becomes either a request or a precise error message. Each table
 * row feeds one body to read_ingest_request, and outcome() flattens the variant it returns into
 * one string, so that success, syntax errors and data errors are compared in the same way. The
 * match is exact, down to the field path and the line and column that end the error messages.
 */
#include "api/ingest_request.hpp"

#include <gtest/gtest.h>

namespace qb::api {
namespace {

// "ok magnet|name|path:size,..." or "syntax: <message>" / "data: <message>".
std::string outcome(std::string_view body) {
  auto read = read_ingest_request(body);
  // get_if gives null when the variant does not hold an error, which leaves the std::get below to
  // take the request.
  if (auto* error = std::get_if<IngestBodyError>(&read))
    return (error->kind == IngestBodyError::Kind::syntax ? "syntax: " : "data: ") + error->message;
  const auto& r = std::get<IngestRequest>(read);
  std::string out = "ok " + r.magnet + "|" + (r.name ? *r.name : "(none)") + "|";
  for (const auto& f : r.files) out += f.path + ":" + std::to_string(f.size) + ",";
  return out;
}

TEST(ReadIngestRequest, Table) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Columns count from 1. A missing field is reported at the closing brace, so {"name":"x"}, 12
  // characters long, gives column 12; a wrong value is reported where it starts, as with the null
  // at column 23. In the array form fields go by position: files may be left off, name may not. A
  // null name counts as absent, while null files is refused. A size may reach
  // 18446744073709551615, the largest u64, and one more is a data error.
  const std::vector<Case> cases = {
      {R"({"magnet":"m"})", "ok m|(none)|"},
      {R"({"magnet":"m","name":null})", "ok m|(none)|"},
      {R"({"magnet":"m","name":"N","files":[{"path":"a/b","size":18446744073709551615}]})",
       "ok m|N|a/b:18446744073709551615,"},
      {R"({"seeders":5,"magnet":"m","extra":{"deep":[1,2,{"x":null}]}})", "ok m|(none)|"},
      {R"( ["m", null] )", "ok m|(none)|"},
      {R"(["m","N",[["p",1],{"size":2,"path":"q"}]])", "ok m|N|p:1,q:2,"},
      {R"({"magnet":"m","files":[]})", "ok m|(none)|"},

      {R"({"name":"x"})", "data: missing field `magnet` at line 1 column 12"},
      {R"({"magnet":"m","files":null})", "data: files: invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"magnet":"m","magnet":"n"})", "data: duplicate field `magnet` at line 1 column 15"},
      {R"({"magnet":5})", "data: magnet: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"magnet":"m","name":5})", "data: name: invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"("magnet:?xt=x")",
       "data: invalid type: string \"magnet:?xt=x\", expected struct IngestRequest at line 1 "
       "column 1"},
      {R"(["m"])", "data: invalid length 1, expected struct IngestRequest with 3 elements at line 1 column 5"},
      {R"({"magnet":"m","files":[{"path":"p"}]})", "data: files[0]: missing field `size` at line 1 column 35"},
      {R"({"magnet":"m","files":[{"path":"p","size":-1}]})",
       "data: files[0].size: invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"magnet":"m","files":[{"path":"p","size":18446744073709551616}]})",
       "data: files[0].size: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 43"},
      {R"({"magnet":"m","files":[{"path":"p","size":1.5}]})",
       "data: files[0].size: invalid type: floating point `1.5`, expected u64 at line 1 column 43"},
      {R"({"magnet":"m","files":["p"]})",
       "data: files[0]: invalid type: string \"p\", expected struct FileRecord at line 1 column 24"},

      {"", "syntax: EOF while parsing a value at line 1 column 1"},
      {R"({"magnet":"m"} x)", "syntax: trailing characters at line 1 column 16"},
      {R"({"magnet":"m",})", "syntax: trailing comma at line 1 column 15"},
      {"{\"magnet\":\"m\"\n", "syntax: EOF while parsing an object at line 2 column 1"},
      {R"({magnet:"m"})", "syntax: key must be a string at line 1 column 2"},
      {"{\"magnet\":\"\xFF\"}", "syntax: magnet: invalid unicode code point at line 1 column 11"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed body tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace qb::api
