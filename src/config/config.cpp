/*
 * Loads the settings from a TOML file into a Config and checks their ranges. The text is parsed
 * into a TOML tree, and each known section is walked with a table that maps key names to typed
 * setters, which overwrite the defaults already in the Config. A shared reader keeps the first
 * error and places it in the source text. Range checks run after parsing, on the finished Config,
 * so they cover the defaults used for an absent file as well. Callers that parse text directly get
 * no range checks unless they run them themselves.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/json_text.hpp"
#include "common/utf8.hpp"

namespace qb {

Config default_config() { return Config{}; }

// Native path bytes need not be UTF-8, so bad sequences are replaced; the result is for messages
// and may not name the file any more.
std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

namespace {

// serde-style description of an unexpected value: "integer `5`", "string \"x\"", "map".
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string out = "string \"";
      // Quotes, backslashes and control characters are escaped so that the quoted value stays on
      // one line and its end is clear.
      for (char c : node.as_string()->get()) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            if (static_cast<unsigned char>(c) < 0x20)
              out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
              out += c;
        }
      }
      return out + "\"";
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", format_f64(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";
  }
}

// "TOML parse error at line L, column C", the offending line with a caret under the value, then the message.
std::string located(std::string_view doc, const toml::source_region& where, std::string_view message) {
  auto line_no = where.begin.line;
  auto col = where.begin.column;
  std::string out = fmt::format("TOML parse error at line {}, column {}", line_no, col);
  std::size_t start = 0;
  for (toml::source_index l = 1; l < line_no && start != std::string_view::npos; ++l) {
    start = doc.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  // With no such line, the excerpt is left out and only the position and message are given.
  if (start != std::string_view::npos && line_no > 0) {
    auto end = doc.find('\n', start);
    std::string line(doc.substr(start, end == std::string_view::npos ? end : end - start));
    // Lines are split at \n alone, so a CRLF file leaves a \r here that would upset the printed
    // excerpt.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string gutter(std::to_string(line_no).size(), ' ');
    std::size_t width = 1;
    // The end column is exclusive: a value from column 8 to 10 gets two carets. A value that spans
    // lines, or has an empty region, gets one.
    if (where.end.line == where.begin.line && where.end.column > col) width = where.end.column - col;
    out += fmt::format("\n{} |\n{} | {}\n{} | {}{}", gutter, line_no, to_valid_utf8(line), gutter,
                       std::string(col > 0 ? col - 1 : 0, ' '), std::string(width, '^'));
  }
  out += '\n';
  out += message;
  return out;
}

// Typed setters that share one error slot. A setter writes its target only when the node has the
// right type and value; otherwise it records an error and leaves the target as it was. The doc
// view must outlive the reader, because error excerpts are cut from it.
struct Reader {
  std::string_view doc;
  std::optional<Error> error;

  void fail(const toml::node& node, std::string message) {
    // Keeps the first error; later ones are dropped, so a follow-on failure cannot hide the cause.
    if (!error) error = Error(located(doc, node.source(), message));
  }
  void invalid_type(const toml::node& node, std::string_view expected) {
    fail(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  template <class T>
  void unsigned_int(const toml::node& node, T& out, std::string_view expected) {
    auto* v = node.as_integer();
    if (!v) return invalid_type(node, expected);
    std::int64_t x = v->get();
    // The sign is tested before the cast, as -1 would otherwise turn into a huge unsigned number.
    // For a 32-bit target 4294967295 passes and 4294967296 is refused. TOML integers are signed
    // here, so a 64-bit target can be given at most 9223372036854775807.
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
      return fail(node, fmt::format("invalid value: integer `{}`, expected {}", x, expected));
    out = static_cast<T>(x);
  }
  void u32(const toml::node& n, std::uint32_t& out) { unsigned_int(n, out, "u32"); }
  void u64(const toml::node& n, std::uint64_t& out) { unsigned_int(n, out, "u64"); }
  void usize(const toml::node& n, std::uint64_t& out) { unsigned_int(n, out, "usize"); }
  void boolean(const toml::node& n, bool& out) {
    if (auto* v = n.as_boolean())
      out = v->get();
    else
      invalid_type(n, "a boolean");
  }
  void string(const toml::node& n, std::string& out) {
    if (auto* v = n.as_string())
      out = v->get();
    else
      invalid_type(n, "a string");
  }
  void string_list(const toml::node& n, std::vector<std::string>& out) {
    auto* array = n.as_array();
    if (!array) return invalid_type(n, "a sequence");
    // Collected apart and moved over at the end, so a wrong item midway leaves the old list whole.
    // A list in the file replaces the default one rather than adding to it, and an empty list
    // clears it.
    std::vector<std::string> items;
    for (const auto& item : *array) {
      auto* v = item.as_string();
      // The item, not the array, is passed on, so the caret points at the wrong element.
      if (!v) return invalid_type(item, "a string");
      items.push_back(v->get());
    }
    out = std::move(items);
  }
  void path(const toml::node& n, std::filesystem::path& out) {
    if (auto* v = n.as_string())
      out = v->get();
    else
      invalid_type(n, "path string");
  }
  void optional_path(const toml::node& n, std::optional<std::filesystem::path>& out) {
    std::filesystem::path p;
    path(n, p);
    // Relies on no error being set on entry, which section() sees to; an error here then means
    // this very node was no string, and the option keeps its former value.
    if (!error) out = std::move(p);
  }
  void socket(const toml::node& n, NetAddress& out) {
    auto* v = n.as_string();
    if (!v) return invalid_type(n, "socket address");
    // Literal addresses only: host names are never resolved.
    auto parsed = NetAddress::parse(v->get());
    if (!parsed) return fail(n, "invalid socket address syntax");
    out = *parsed;
  }
  void backend(const toml::node& n, SearchBackend& out) {
    auto* v = n.as_string();
    if (!v) return invalid_type(n, "string or map");
    if (v->get() == "sqlite")
      out = SearchBackend::sqlite;
    else if (v->get() == "native")
      out = SearchBackend::native;
    else
      fail(n, fmt::format("unknown variant `{}`, expected `sqlite` or `native`", v->get()));
  }

  using Field = std::function<void(Reader&, const toml::node&)>;

  // Applies each entry of a table to the setter registered under its key. The description is used
  // only when the node is no table: `server = 5` gives "invalid type: integer `5`, expected struct
  // ServerConfig".
  void section(const toml::node& node, std::string_view description, const std::map<std::string, Field>& fields) {
    auto* table = node.as_table();
    if (!table) return invalid_type(node, description);
    for (const auto& [key, value] : *table) {
      // Checked before each entry, so setters start with a clean error slot and nothing is applied
      // after a failure.
      if (error) return;
      auto it = fields.find(std::string(key.str()));
      // A key with no setter is passed over without an error, whatever its value.
      if (it != fields.end()) it->second(*this, value);
    }
  }
};

// Binds one member of a record to the reader method that fills it. T is deduced from both
// pointers, so a method for another type fails to compile. The record is captured by reference and
// must outlive the returned function; in parse_config_text the functions live only for one
// section() call, while the Config lasts until the return.
template <class R, class T>
Reader::Field field(T R::*member, void (Reader::*read)(const toml::node&, T&), R& record) {
  return [member, read, &record](Reader& r, const toml::node& n) { (r.*read)(n, record.*member); };
}

}  // namespace

Result<Config> parse_config_text(std::string_view text) {
  toml::table doc;
  // Syntax errors arrive as exceptions and are turned into the same located form that type errors
  // get, so callers see one kind of failure.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(located(text, e.source(), e.description()));
  }
  // Starts with the defaults; a key or section that the text leaves out keeps its default value.
  Config c;
  Reader r{text, std::nullopt};
  auto& s = c.server;
  auto& a = c.auth;
  auto& d = c.database;
  auto& h = c.dht;
  auto& m = c.metadata;
  auto& p = c.preview;
  // The table iterates in key order, not in document order. If both [server] and [auth] hold a bad
  // value, the one in auth is reported, even when it stands later in the text. Unknown top-level
  // keys match no branch and are skipped.
  for (const auto& [key, node] : doc) {
    if (r.error) break;
    std::string_view k = key.str();
    if (k == "server") {
      r.section(node, "struct ServerConfig",
                {{"bind", field(&ServerConfig::bind, &Reader::socket, s)},
                 {"admin_token_env", field(&ServerConfig::admin_token_env, &Reader::string, s)},
                 {"requests_per_minute", field(&ServerConfig::requests_per_minute, &Reader::u32, s)},
                 {"burst", field(&ServerConfig::burst, &Reader::u32, s)},
                 {"max_concurrency", field(&ServerConfig::max_concurrency, &Reader::usize, s)},
                 {"request_timeout_seconds", field(&ServerConfig::request_timeout_seconds, &Reader::u64, s)},
                 {"max_body_bytes", field(&ServerConfig::max_body_bytes, &Reader::usize, s)}});
    } else if (k == "auth") {
      r.section(node, "struct AuthConfig",
                {{"enabled", field(&AuthConfig::enabled, &Reader::boolean, a)},
                 {"htpasswd_file", field(&AuthConfig::htpasswd_file, &Reader::optional_path, a)},
                 {"realm", field(&AuthConfig::realm, &Reader::string, a)}});
    } else if (k == "database") {
      r.section(node, "struct DatabaseConfig",
                {{"path", field(&DatabaseConfig::path, &Reader::path, d)},
                 {"cache_size_mib", field(&DatabaseConfig::cache_size_mib, &Reader::u32, d)},
                 {"search_backend", field(&DatabaseConfig::search_backend, &Reader::backend, d)},
                 {"search_index_path", field(&DatabaseConfig::search_index_path, &Reader::optional_path, d)}});
    } else if (k == "dht") {
      r.section(node, "struct DhtConfig",
                {{"enabled", field(&DhtConfig::enabled, &Reader::boolean, h)},
                 {"bind", field(&DhtConfig::bind, &Reader::socket, h)},
                 {"packets_per_minute", field(&DhtConfig::packets_per_minute, &Reader::u32, h)},
                 {"burst", field(&DhtConfig::burst, &Reader::u32, h)},
                 {"discovery_queue", field(&DhtConfig::discovery_queue, &Reader::usize, h)},
                 {"hash_queue", field(&DhtConfig::hash_queue, &Reader::usize, h)},
                 {"crawl_interval_millis", field(&DhtConfig::crawl_interval_millis, &Reader::u64, h)},
                 {"query_concurrency", field(&DhtConfig::query_concurrency, &Reader::usize, h)},
                 {"lookup_concurrency", field(&DhtConfig::lookup_concurrency, &Reader::usize, h)},
                 {"lookup_node_limit", field(&DhtConfig::lookup_node_limit, &Reader::usize, h)},
                 {"query_timeout_seconds", field(&DhtConfig::query_timeout_seconds, &Reader::u64, h)},
                 {"sample_source_only", field(&DhtConfig::sample_source_only, &Reader::boolean, h)},
                 {"peers_per_torrent", field(&DhtConfig::peers_per_torrent, &Reader::usize, h)},
                 {"outbound_queries_per_second", field(&DhtConfig::outbound_queries_per_second, &Reader::u32, h)},
                 {"sample_revisit_min_seconds", field(&DhtConfig::sample_revisit_min_seconds, &Reader::u64, h)},
                 {"seen_hash_capacity", field(&DhtConfig::seen_hash_capacity, &Reader::usize, h)},
                 {"seen_hash_ttl_hours", field(&DhtConfig::seen_hash_ttl_hours, &Reader::u64, h)},
                 {"bootstrap_routers", field(&DhtConfig::bootstrap_routers, &Reader::string_list, h)}});
    } else if (k == "metadata") {
      r.section(node, "struct MetadataConfig",
                {{"concurrency", field(&MetadataConfig::concurrency, &Reader::usize, m)},
                 {"database_concurrency", field(&MetadataConfig::database_concurrency, &Reader::usize, m)},
                 {"peer_attempt_concurrency", field(&MetadataConfig::peer_attempt_concurrency, &Reader::usize, m)},
                 {"peer_attempts", field(&MetadataConfig::peer_attempts, &Reader::usize, m)},
                 {"peer_timeout_seconds", field(&MetadataConfig::peer_timeout_seconds, &Reader::u64, m)},
                 {"timeout_seconds", field(&MetadataConfig::timeout_seconds, &Reader::u64, m)},
                 {"max_metadata_bytes", field(&MetadataConfig::max_metadata_bytes, &Reader::usize, m)},
                 {"max_files", field(&MetadataConfig::max_files, &Reader::usize, m)}});
    } else if (k == "preview") {
      r.section(node, "struct PreviewConfig",
                {{"data_dir", field(&PreviewConfig::data_dir, &Reader::path, p)},
                 {"idle_timeout_seconds", field(&PreviewConfig::idle_timeout_seconds, &Reader::u64, p)},
                 {"token_ttl_seconds", field(&PreviewConfig::token_ttl_seconds, &Reader::u64, p)},
                 {"max_sessions", field(&PreviewConfig::max_sessions, &Reader::usize, p)},
                 {"max_disk_bytes", field(&PreviewConfig::max_disk_bytes, &Reader::u64, p)}});
    }
  }
  // An error discards the partly filled Config, so no caller sees half of the settings applied.
  if (r.error) return std::move(*r.error);
  return c;
}

// Checks the login settings only when they are switched on; a disabled section may hold any realm
// or lack the password file. An empty file path counts as missing. The file itself is not opened
// here.
Status validate_realm(const AuthConfig& auth) {
  if (!auth.enabled) return {};
  if (!auth.htpasswd_file || auth.htpasswd_file->empty()) return Error("auth.enabled requires auth.htpasswd_file");
  const auto& realm = auth.realm;
  // Between 1 and 128 bytes; the loop below can only turn the result to false.
  bool ok = !realm.empty() && realm.size() <= 128;
  for (char ch : realm) {
    // Made unsigned before the range test, so bytes from 0x80 up compare as large values and fail
    // the upper bound. Blank (0x20) and ~ (0x7E) are the outermost characters allowed.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ok = false;
  }
  if (!ok) return Error("auth.realm must be printable ASCII without quotes or backslashes");
  return {};
}

// Returns the first rule broken, in the order written here, so a Config with several bad values
// reports them one at a time as they are put right. It reads the Config without changing it: a
// value out of range is refused, not clamped.
Status validate_config(const Config& c) {
  if (auto s = validate_realm(c.auth); !s) return s;
  if (c.database.cache_size_mib < 1 || c.database.cache_size_mib > 1024)
    return Error("database cache_size_mib must be between 1 and 1024");
  if (c.server.requests_per_minute == 0 || c.server.burst == 0) return Error("HTTP rate limits must be non-zero");
  if (c.server.request_timeout_seconds == 0 || c.server.max_body_bytes == 0)
    return Error("HTTP request timeout and body limit must be non-zero");
  if (c.server.max_concurrency == 0 || c.metadata.concurrency == 0 || c.metadata.database_concurrency == 0 ||
      c.metadata.peer_attempt_concurrency == 0 || c.metadata.peer_attempts == 0)
    return Error("concurrency limits must be non-zero");
  const auto& d = c.dht;
  if (d.discovery_queue == 0 || d.hash_queue == 0 || d.packets_per_minute == 0 || d.burst == 0)
    return Error("DHT queue and rate limits must be non-zero");
  if (d.query_concurrency == 0 || d.lookup_concurrency == 0 || d.query_timeout_seconds == 0 ||
      d.peers_per_torrent == 0 || d.outbound_queries_per_second == 0 || d.seen_hash_capacity == 0 ||
      d.lookup_node_limit < 8)
    return Error("DHT crawler limits must be non-zero and lookup_node_limit must be at least 8");
  // 30 days of 86400 seconds make 2592000, which is still allowed; 0 is allowed too.
  if (d.sample_revisit_min_seconds > 2592000) return Error("DHT sample_revisit_min_seconds must be at most 30 days");
  // Exactly 16384 bytes passes; 16383 is refused.
  if (c.metadata.max_metadata_bytes < 16384 || c.metadata.max_files == 0) return Error("metadata limits are too small");
  if (c.metadata.peer_timeout_seconds == 0 || c.metadata.timeout_seconds == 0)
    return Error("metadata timeouts must be non-zero");
  if (c.preview.idle_timeout_seconds == 0) return Error("preview idle timeout must be non-zero");
  // Both ends are allowed; 604800 seconds are 7 days of 86400.
  if (c.preview.token_ttl_seconds < 1 || c.preview.token_ttl_seconds > 604800)
    return Error("preview token TTL must be between 1 and 604800 seconds");
  if (c.preview.max_sessions == 0 || c.preview.max_disk_bytes == 0)
    return Error("preview session and disk limits must be non-zero");
  return {};
}

// Yields a checked Config or one error. Failures to read or parse name the path in their context;
// a range error from validate_config is passed on without it.
Result<Config> load_config(const std::filesystem::path& path) {
  Config config;
  // Must come before the system calls: c_str() ends at the first NUL for them, so a path of "a",
  // NUL, "b" would be looked up as "a" and another file could be read.
  if (path.native().find('\0') != std::string::npos)
    return Error("file name contained an unexpected NUL byte")
        .context(fmt::format("failed to read {}", display_path(path)));
  struct stat st;
  bool present = ::stat(path.c_str(), &st) == 0;
  // Only a file that does not exist means "use the defaults". Any other failure to look at it (a path
  // component that is not a directory, a symbolic-link loop, an embedded NUL) must not silently
  // drop settings such as authentication.
  if (!present && errno != ENOENT) {
    // Saved at once, since building the message may make calls that change errno.
    int err = errno;
    return Error::os(err).context(fmt::format("failed to read {}", display_path(path)));
  }
  if (present) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    int err = 0;
    if (!in) {
      // Streams are not bound to set errno. Zero would read as success below, so a generic I/O
      // error stands in for it.
      err = errno ? errno : EIO;
    } else {
      std::ostringstream buf;
      buf << in.rdbuf();
      if (in.bad()) err = errno ? errno : EIO;
      text = buf.str();
    }
    // Overrides what the stream reported, because opening a directory can succeed on some systems;
    // without this it could pass for an empty file and yield the defaults.
    if (S_ISDIR(st.st_mode)) err = EISDIR;
    if (err) return Error::os(err).context(fmt::format("failed to read {}", display_path(path)));
    // Tested before parsing, so bad bytes are reported as an encoding problem of the file and not
    // as a TOML syntax error.
    if (!is_valid_utf8(text))
      return Error("stream did not contain valid UTF-8").context(fmt::format("failed to read {}", display_path(path)));
    auto parsed = parse_config_text(text);
    if (!parsed) return std::move(parsed).context(fmt::format("failed to parse {}", display_path(path)));
    config = std::move(*parsed);
  }
  // Outside the block above, so the defaults of an absent file go through the same checks as a
  // parsed one.
  if (auto s = validate_config(config); !s) return std::move(s).error();
  return config;
}

// A path set in the configuration wins, even an empty one, as only its presence is tested.
std::filesystem::path default_search_index_path(const DatabaseConfig& database) {
  if (database.search_index_path) return *database.search_index_path;
  // Joined as plain text, because the path operator / would make a child of the database file:
  // data/x.db gives data/x.db.search, next to it and with its extension kept.
  return std::filesystem::path(database.path.native() + ".search");
}

}  // namespace qb
