/*
 * Turns the JSON body of an ingest request into an IngestRequest as it reads the text. BodyReader
 * pulls values from a JsonReader, while read_record handles each record and calls back with the
 * index of the field to read. path_ tracks the value being read, so that after a failure
 * read_ingest_request can put its location in front of the reader's message.
 */
#include "api/ingest_request.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/strict_json.hpp"
#include "common/utf8.hpp"

namespace qb::api {

namespace {

using qb::detail::JsonReader;
using qb::detail::read_record;
using qb::detail::RecordShape;

// The position of a name here and in file_fields is the index that request() and files() branch
// on, so reordering a list means changing those branches.
constexpr std::string_view request_fields[] = {"magnet", "name", "files"};
constexpr std::string_view file_fields[] = {"path", "size"};
// An object needs only the magnet; an array needs the magnet and the name.
constexpr RecordShape request_shape{"IngestRequest", request_fields, 1, 2, true};
constexpr RecordShape file_shape{"FileRecord", file_fields, 2, 2, true};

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

  // Joins the segments, with a dot before names but not before indexes: files, [2], size gives
  // files[2].size.
  std::string path() const {
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty() && segment.front() != '[') out += '.';
      out += segment;
    }
    return out;
  }

 private:
  // Reads a record, keeping the path of the field being read for error texts.
  template <class ReadField>
  Status record(const RecordShape& shape, ReadField&& read_field) {
    return read_record(r_, shape, [&](std::size_t field, bool by_key) -> Status {
      path_.push_back(by_key ? std::string(shape.fields[field]) : fmt::format("[{}]", field));
      // On an error QB_TRY returns before the pop, so path_ still names the failing field when
      // read_ingest_request asks for it.
      QB_TRY(read_field(field));
      path_.pop_back();
      return {};
    });
  }

  Result<std::string> text() {
    r_.peek();
    // Taken before the string is consumed, so a UTF-8 error points to the start of the value
    // instead of its end.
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
        // Popped before the separator is checked: a missing comma is reported against the list,
        // not against the element just read.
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

// Sorts errors by the opening of their text, so a reworded message can change the reply: a match
// becomes 422 in the ingest handler, the rest 400. "invalid unicode code point" matches none and
// counts as syntax.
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
