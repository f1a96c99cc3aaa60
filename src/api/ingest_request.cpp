#include "api/ingest_request.hpp"

#include <array>
#include <bitset>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/strict_json.hpp"

namespace qb::api {

namespace {

using qb::detail::JsonReader;

struct Shape {
  std::string_view name;
  std::array<std::string_view, 3> fields;
  std::size_t field_count;
  std::size_t required_in_object;  // leading fields that an object must hold
  std::size_t required_in_array;   // leading values that an array must hold
};

constexpr Shape request_shape{"IngestRequest", {"magnet", "name", "files"}, 3, 1, 2};
constexpr Shape file_shape{"FileRecord", {"path", "size"}, 2, 2, 2};

// Reads records field by field and remembers where it is, so an error can name the offending value.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : r_(body) {}

  Result<IngestRequest> request() {
    IngestRequest out;
    QB_TRY(record(request_shape, [&](std::size_t field) -> Status {
      switch (field) {
        case 0:
          out.magnet = QB_TRY(text());
          break;
        case 1:
          if (r_.peek() == 'n') {
            QB_TRY(r_.skip_value());  // null, or the reader's syntax error
            out.name.reset();
          } else {
            out.name = QB_TRY(text());
          }
          break;
        case 2:
          out.files = QB_TRY(files());
          break;
      }
      return {};
    }));
    QB_TRY(r_.finish());
    return out;
  }

  std::string path() const {
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty() && segment.front() != '[') out += '.';
      out += segment;
    }
    return out;
  }

 private:
  template <class ReadField>
  Status record(const Shape& shape, ReadField&& read_field) {
    int c = r_.peek();
    if (c == '{') {
      QB_TRY(r_.enter());
      r_.advance();
      std::bitset<3> seen;
      if (r_.peek() != '}') {
        while (true) {
          int k = r_.peek();
          if (k == -1) return r_.error_here("EOF while parsing an object");
          if (k != '"') return r_.error_here("key must be a string");
          std::size_t key_at = r_.offset();
          std::string key = QB_TRY(r_.read_string());
          int colon = r_.peek();
          if (colon == -1) return r_.error_here("EOF while parsing an object");
          if (colon != ':') return r_.error_here("expected `:`");
          r_.advance();
          std::size_t index = 0;
          while (index < shape.field_count && shape.fields[index] != key) ++index;
          if (index == shape.field_count) {
            QB_TRY(r_.skip_value());
          } else {
            if (seen[index]) return r_.error_at(key_at, fmt::format("duplicate field `{}`", key));
            seen[index] = true;
            path_.emplace_back(key);
            QB_TRY(read_field(index));
            path_.pop_back();
          }
          int sep = r_.peek();
          if (sep == '}') break;
          if (sep == -1) return r_.error_here("EOF while parsing an object");
          if (sep != ',') return r_.error_here("expected `,` or `}`");
          r_.advance();
          if (r_.peek() == '}') return r_.error_here("trailing comma");
        }
      }
      std::size_t close_at = r_.offset();
      r_.advance();
      r_.leave();
      for (std::size_t i = 0; i < shape.required_in_object; ++i)
        if (!seen[i]) return r_.error_at(close_at, fmt::format("missing field `{}`", shape.fields[i]));
      return {};
    }
    if (c == '[') {
      QB_TRY(r_.enter());
      r_.advance();
      std::size_t count = 0;
      if (r_.peek() != ']') {
        while (true) {
          if (count >= shape.field_count)
            return r_.error_here(fmt::format("invalid length {}, expected struct {} with {} elements", count + 1,
                                             shape.name, shape.field_count));
          path_.push_back(fmt::format("[{}]", count));
          QB_TRY(read_field(count));
          path_.pop_back();
          ++count;
          int sep = r_.peek();
          if (sep == ']') break;
          if (sep == -1) return r_.error_here("EOF while parsing a list");
          if (sep != ',') return r_.error_here("expected `,` or `]`");
          r_.advance();
          if (r_.peek() == ']') return r_.error_here("trailing comma");
        }
      }
      std::size_t close_at = r_.offset();
      r_.advance();
      r_.leave();
      if (count < shape.required_in_array)
        return r_.error_at(close_at, fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                                 shape.name, shape.field_count));
      return {};
    }
    return r_.invalid_type(fmt::format("struct {}", shape.name));
  }

  Result<std::string> text() {
    r_.peek();
    std::size_t at = r_.offset();
    std::string s = QB_TRY(r_.string_value());
    if (!is_valid_utf8(s)) return r_.error_at(at, "invalid unicode code point");
    return s;
  }

  Result<std::vector<FileRecord>> files() {
    if (r_.peek() != '[') return r_.invalid_type("a sequence");
    QB_TRY(r_.enter());
    r_.advance();
    std::vector<FileRecord> out;
    if (r_.peek() != ']') {
      while (true) {
        path_.push_back(fmt::format("[{}]", out.size()));
        FileRecord file;
        QB_TRY(record(file_shape, [&](std::size_t field) -> Status {
          if (field == 0)
            file.path = QB_TRY(text());
          else
            file.size = QB_TRY(r_.unsigned_value(std::numeric_limits<std::uint64_t>::max(), "u64"));
          return {};
        }));
        path_.pop_back();
        out.push_back(std::move(file));
        int sep = r_.peek();
        if (sep == ']') break;
        if (sep == -1) return r_.error_here("EOF while parsing a list");
        if (sep != ',') return r_.error_here("expected `,` or `]`");
        r_.advance();
        if (r_.peek() == ']') return r_.error_here("trailing comma");
      }
    }
    r_.advance();
    r_.leave();
    return out;
  }

  JsonReader r_;
  std::vector<std::string> path_;
};

bool is_data_error(std::string_view message) {
  for (std::string_view prefix :
       {"invalid type: ", "invalid value: ", "invalid length ", "missing field ", "duplicate field "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::variant<IngestRequest, IngestBodyError> read_ingest_request(std::string_view body) {
  BodyReader reader(body);
  auto request = reader.request();
  if (request) return std::move(*request);
  const std::string& description = request.error().message();
  auto kind = is_data_error(description) ? IngestBodyError::Kind::data : IngestBodyError::Kind::syntax;
  std::string where = reader.path();
  return IngestBodyError{kind, where.empty() ? description : where + ": " + description};
}

}  // namespace qb::api
