// Build-time generator: turns a file into a C++ source holding its bytes and its fixed entity tag, so the
// executable serves it without reading anything from disk.
//
//   qb_embed_file file <symbol> <input> <output.cpp> [<token> <file>...]
//       Embeds <input>. With a token, every occurrence of it in the input is first replaced by the digest of the
//       listed files (their bytes one after the other); the token must occur.
//   qb_embed_file digest <symbol> <output.cpp> <file>...
//       Writes the digest of the listed files as a text constant.
//
// The generated symbols live in namespace qb::embedded: <symbol>_bytes, <symbol>_size and <symbol>_etag (file), or
// <symbol> (digest). The entity tag is the SipHash-1-3 of the embedded bytes in double quotes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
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

int usage() {
  std::cerr << "usage: qb_embed_file file <symbol> <input> <output.cpp> [<token> <file>...]\n"
               "       qb_embed_file digest <symbol> <output.cpp> <file>...\n";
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
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "qb_embed_file: " << e.what() << "\n";
    return 1;
  }
}
