/*
 * Saves the base of a search index as one checksummed file and loads it back. On a save, Encoder
 * walks the snapshot and pushes bytes into HashWriter, which buffers and hashes them; the file
 * takes its final name after its bytes are flushed to disk. On a load, the file is read once to
 * verify the digest and again through Decoder, which rebuilds the snapshot under a byte budget.
 * The result passes check_consistency before finish_index makes an index of it. Encoder::snapshot
 * and decode_snapshot describe the same layout and have to change together.
 */
#include "search/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/assert.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/sha1.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "search/detail/index.hpp"
#include "search/detail/roaring_reader.hpp"
#include "search/detail/store_file.hpp"
#include "search/detail/tracking.hpp"
#include "search/tracking.hpp"

namespace qb {

namespace {

constexpr std::size_t buffer_size = 8192;
constexpr std::size_t digest_size = 20;
constexpr std::size_t digest_piece = 65536;
// Upper bound, in bytes, on the memory reserved from an element count read from a file.
constexpr std::uint64_t reserve_bytes_cap = 1 << 20;

// ---- Encoding ----

// Appends the body encoding to a sink: a string for tests, the hashing file writer for saves.
template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}
  void bytes(std::string_view b) { sink_.put(b.data(), b.size()); }
  void u8(std::uint8_t v) { bytes(std::string_view(reinterpret_cast<const char*>(&v), 1)); }
  // Integers go out lowest byte first whatever the machine's own order: 0x01020304 becomes 04 03
  // 02 01. Decoder puts them together the same way.
  void u32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    bytes({b, 4});
  }
  void u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    bytes({b, 8});
  }
  // The length goes first as eight bytes, so "abc" takes 11 bytes. The reader needs it to know
  // where the text ends, since there is no terminator.
  void text(std::string_view t) {
    u64(t.size());
    bytes(t);
  }
  void datetime(Timestamp t) { text(format_timestamp(t, UtcSuffix::z)); }
  // The size has to be written before the bytes, so the bitmap is first encoded into scratch_. The
  // buffer is kept between calls to spare an allocation per bitmap.
  void bitmap(const Bitmap& b) {
    scratch_.clear();
    b.append_portable(scratch_);
    u64(scratch_.size());
    bytes(scratch_);
  }

  // The order and width of these writes are the file format. decode_snapshot reads the same fields
  // in the same order with no names or tags to guide it, so a field moved or added here alone
  // would make it read the following bytes as something else.
  void snapshot(const Snapshot& s) {
    if (s.identity) {
      u8(1);
      text(*s.identity);
    } else {
      u8(0);
    }
    // Signed values are written as their unsigned bit pattern; Decoder::i64 casts them back, so
    // negative numbers survive the round trip.
    u64(static_cast<std::uint64_t>(s.revision));
    u64(s.documents.size());
    for (const auto& d : s.documents) {
      u32(d.id);
      bytes({reinterpret_cast<const char*>(d.info_hash.data()), d.info_hash.size()});
      text(d.name);
      text(d.updated_at_text);
      datetime(d.first_seen_at);
      datetime(d.updated_at);
      u32(d.source_id);
      u64(static_cast<std::uint64_t>(d.total_size));
      u64(static_cast<std::uint64_t>(d.file_count));
      u64(static_cast<std::uint64_t>(d.seeders));
      u64(static_cast<std::uint64_t>(d.leechers));
      u8(d.category_id);
    }
    u64(s.sources.size());
    for (const auto& source : s.sources) text(source);
    u64(s.terms.size());
    for (const auto& t : s.terms) {
      text(t.term);
      // Postings held inline are written as a bitmap too, so the file does not show how they were
      // held and the reader needs just one form.
      if (t.postings.is_inline()) {
        bitmap(t.postings.to_bitmap());
      } else {
        bitmap(t.postings.bitmap());
      }
    }
    u64(s.prefixes.size());
    for (const auto& [prefix, b] : s.prefixes) {
      text(prefix);
      bitmap(b);
    }
    // No count goes before the categories or the group of sort orders: the loader walks the same
    // members of a fresh Snapshot, so both sides must agree on how many there are.
    for (const auto& b : s.categories) bitmap(b);
    bitmap(s.live);
    for (const auto& order : s.sort_orders) {
      u64(order.size());
      for (auto position : order) u32(position);
    }
  }

 private:
  Sink& sink_;
  std::string scratch_;
};

struct StringSink {
  std::string out;
  void put(const char* data, std::size_t n) { out.append(data, n); }
};

// The 8 KiB buffered file writer that passes every accepted byte to SHA-1 as well. The first write error
// is kept and reported by `flush`.
class HashWriter {
 public:
  explicit HashWriter(int fd) : fd_(fd) {}
  // The result is dropped here, so a caller that has to know about a failed write calls flush
  // itself first, as write_file does.
  ~HashWriter() { (void)flush(); }
  // Bytes are hashed when accepted, not when written, so the digest does not depend on how the
  // buffer is drained.
  void put(const char* data, std::size_t n) {
    sha1_.update(data, n);
    raw(data, n);
  }
  // Appends bytes without hashing them (the digest itself).
  void raw(const char* data, std::size_t n) {
    // Fills the buffer and drains it whenever it is full: 10000 bytes into an empty buffer are
    // copied as 8192, drained, then copied as 1808, which stay until the next drain. After a write
    // error the remaining bytes are dropped without a signal; flush is where the caller learns of
    // it.
    while (n > 0) {
      if (used_ == buffer_.size() && !drain()) return;
      std::size_t take = std::min(n, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
    }
  }
  // Finishes the running hash, so it comes after the last put. The digest itself is then written
  // with raw, as it cannot be part of what it covers.
  std::array<char, digest_size> digest() {
    auto d = sha1_.finish();
    std::array<char, digest_size> out{};
    std::memcpy(out.data(), d.data(), d.size());
    return out;
  }
  Status flush() {
    drain();
    if (error_ != 0) return Error::os(error_);
    return {};
  }

 private:
  // Once error_ is set nothing more is written, so the file cannot get later bytes after a gap.
  // The buffer is emptied on failure as well, which keeps the destructor's flush from trying the
  // same bytes again.
  bool drain() {
    if (error_ != 0) {
      used_ = 0;
      return false;
    }
    if (used_ == 0) return true;
    auto status = write_all(fd_, std::string_view(buffer_.data(), used_));
    used_ = 0;
    if (!status) {
      // error_ being nonzero is the mark of failure, so a failed write that leaves errno at zero
      // is recorded as EIO.
      error_ = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }

  int fd_;
  std::array<char, buffer_size> buffer_{};
  std::size_t used_ = 0;
  int error_ = 0;
  Sha1 sha1_;
};

constexpr std::string_view temporary_prefix = ".native-search-";
constexpr std::string_view temporary_suffix = ".tmp";
// Has to equal the number of digits random_hex_identity yields; otherwise is_temporary_name would
// not recognize the names temporary_name makes, and leftovers would stay on disk.
constexpr std::size_t temporary_hex_digits = 32;

std::string temporary_name() {
  return fmt::format("{}{}{}", temporary_prefix, random_hex_identity(), temporary_suffix);
}

bool is_temporary_name(std::string_view name) {
  // The exact length, 15 + 32 + 4 = 51, is checked first, so prefix, digits and suffix cannot
  // overlap and substr stays in range.
  if (name.size() != temporary_prefix.size() + temporary_hex_digits + temporary_suffix.size()) return false;
  if (!name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix)) return false;
  const auto digits = name.substr(temporary_prefix.size(), temporary_hex_digits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A signal can interrupt fsync before it is done; that case is repeated, and other failures go to
// the caller with errno set.
int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes magic, body and digest, then forces them to disk. The writer must be flushed before
// fsync, because fsync covers what the kernel has been given and not what still sits in the
// writer's buffer. `size` is set on success alone.
Status write_file(int fd, const SearchIndex& index, std::uint64_t& size) {
  {
    HashWriter writer(fd);
    writer.put(store_file_magic.data(), store_file_magic.size());
    Encoder<HashWriter> encoder(writer);
    encoder.snapshot(index.base);
    // Taken after the magic and the body, so a change in either shows up as a checksum mismatch on
    // load.
    auto digest = writer.digest();
    writer.raw(digest.data(), digest.size());
    QB_TRY(writer.flush());
  }
  if (fsync_retrying(fd) != 0) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os(errno);
  size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

}  // namespace

// Gives the body alone, without the magic in front or the digest behind, so the result is not a
// file load_snapshot accepts.
std::string encode_snapshot_body(const Snapshot& snapshot) {
  StringSink sink;
  Encoder<StringSink> encoder(sink);
  encoder.snapshot(snapshot);
  return std::move(sink.out);
}

Result<std::uint64_t> save_snapshot(const SearchIndex& index, const std::filesystem::path& path) {
  // Just the base is encoded, so changes held in the overlay would be missing from the file.
  if (!index.overlay.overlay_documents.empty()) return Error("build a fresh snapshot before saving");
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Error::os(ec.value());
  // The temporary file lies in the target's own directory because rename replaces a file in one
  // step only within one file system. O_EXCL below makes a name that already exists an error
  // instead of writing into that file.
  const std::filesystem::path temporary = directory / temporary_name();
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return Error::os(errno);

  // Closes and removes the temporary file, then passes the error on. After a successful rename the
  // temporary name no longer exists, so the unlink finds nothing: an error in flushing the
  // directory is reported although the new file is already at `path`.
  auto fail = [&](Error error) -> Result<std::uint64_t> {
    fd.reset();
    (void)::unlink(temporary.c_str());
    return error;
  };
  std::uint64_t size = 0;
  // The contents are on disk before the rename, so after a crash `path` does not name a
  // half-written file. Until the rename, an earlier file at `path` is untouched.
  if (auto status = write_file(fd.get(), index, size); !status) return fail(std::move(status).error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(Error::os(errno));
  // The rename changes the directory, not the file, so the directory needs an fsync of its own
  // before the new name is sure to outlast a power loss.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir) return fail(Error::os(errno));
  if (fsync_retrying(dir.get()) != 0) return fail(Error::os(errno));
  return size;
}

// Must not run while a save into the same directory is under way: the save's temporary file
// matches the pattern too, and with it gone the rename would fail. A directory that cannot be
// opened gives an empty list, and an error while listing ends the walk with what was removed so
// far.
std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    if (!is_temporary_name(entry.path().filename().native())) continue;
    std::error_code status_error;
    // symlink_status does not follow links, so a symbolic link with a matching name is skipped,
    // like a directory.
    if (!std::filesystem::is_regular_file(entry.symlink_status(status_error)) || status_error) continue;
    if (::unlink(entry.path().c_str()) != 0) {
      QB_WARN(log::db, "Native search temporary file not removed", {"path", display_path(entry.path())},
              {"error", Error::os(errno).message()});
      continue;
    }
    removed.push_back(entry.path());
  }
  return removed;
}

// ---- Loading ----

namespace {

const Error& size_limit_error() {
  static const Error error("Native search index size limit exceeded");
  return error;
}

// An 8 KiB buffered reader over a file descriptor. Reads interrupted by a signal are repeated.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}

  // Fills `out` completely; false at the end of the file, an error on a read failure.
  Result<bool> read_exact(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        // With the buffer empty, a request of at least 8192 bytes is read straight into `out`,
        // which saves a copy. One read may give less than asked, so the loop goes on with the
        // rest.
        if (n >= buffer_.size()) {
          ssize_t got = read_some(out, n);
          if (got < 0) return Error::os(errno);
          if (got == 0) return false;
          out += got;
          n -= static_cast<std::size_t>(got);
          continue;
        }
        ssize_t got = read_some(buffer_.data(), buffer_.size());
        if (got < 0) return Error::os(errno);
        if (got == 0) return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  // The buffered bytes belong to the old position and have to go. Reading the magic has already
  // pulled in up to 8192 bytes, so without the reset the hash pass in load_snapshot would begin at
  // byte 8 instead of byte 0.
  Status seek(off_t offset) {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return Error::os(errno);
    pos_ = end_ = 0;
    return {};
  }

 private:
  ssize_t read_some(char* out, std::size_t n) {
    ssize_t got;
    do {
      got = ::read(fd_, out, n);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  int fd_;
  std::array<char, buffer_size> buffer_{};
  // The unread bytes of buffer_ are those from pos_ up to end_; equal values mean the buffer is
  // empty.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Decodes the body under a byte budget: every read takes its width from the budget first.
class Decoder {
 public:
  Decoder(FileReader& reader, std::uint64_t budget) : reader_(reader), budget_(budget) {}

  // The comparison comes before the subtraction, so the unsigned budget cannot wrap. As
  // load_snapshot leaves the digest out of the budget, a body that claims too much fails here and
  // does not read digest bytes as data.
  Status take(char* out, std::uint64_t n) {
    if (n > budget_) return size_limit_error();
    budget_ -= n;
    bool complete = QB_TRY(reader_.read_exact(out, n));
    if (!complete) return Error("unexpected end of Native search index");
    return {};
  }
  Result<std::uint8_t> u8() {
    char b = 0;
    QB_TRY(take(&b, 1));
    return static_cast<std::uint8_t>(b);
  }
  Result<std::uint32_t> u32() {
    unsigned char b[4];
    QB_TRY(take(reinterpret_cast<char*>(b), 4));
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  Result<std::uint64_t> u64() {
    unsigned char b[8];
    QB_TRY(take(reinterpret_cast<char*>(b), 8));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
  }
  Result<std::int64_t> i64() { return static_cast<std::int64_t>(QB_TRY(u64())); }

  // read_bounded_string
  Result<std::string> text() {
    std::uint64_t length = QB_TRY(u64());
    // Checked before the string is allocated: a length field of 2^40 in a file of one megabyte
    // ends in an error, not in an attempt to get that much memory.
    if (length > budget_) return size_limit_error();
    std::string out(length, '\0');
    QB_TRY(take(out.data(), length));
    if (!is_valid_utf8(out)) return Error("invalid UTF-8 in Native search index");
    return out;
  }
  Result<Timestamp> datetime() {
    std::string t = QB_TRY(text());
    auto parsed = parse_timestamp(t);
    if (!parsed) return Error("invalid date-time in Native search index");
    return *parsed;
  }
  Result<Bitmap> bitmap() {
    std::uint64_t length = QB_TRY(u64());
    if (length > budget_) return size_limit_error();
    std::string bytes(length, '\0');
    QB_TRY(take(bytes.data(), length));
    // The bytes are examined for faults before from_validated_portable gets them, since that call
    // is meant for input already checked.
    if (auto fault = detail::portable_bitmap_fault(bytes)) {
      return Error(fmt::format("invalid Roaring bitmap in Native search index: {}", *fault));
    }
    return Bitmap::from_validated_portable(bytes);
  }
  // The count is not checked against the budget. Each counted element takes bytes of its own, so a
  // count that is too large runs out of budget in the loop that uses it.
  Result<std::uint64_t> count() { return u64(); }

 private:
  FileReader& reader_;
  std::uint64_t budget_;
};

// Reserves at most 1 MiB ahead, for 4-byte elements 262144 of them. A larger count that is genuine
// still loads, as push_back grows the vector; a false one does not cost a huge allocation.
template <class T>
void reserve_capped(std::vector<T>& v, std::uint64_t count) {
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reserve_bytes_cap / sizeof(T))));
}

// Reads the fields in the order Encoder::snapshot writes them. It checks form only, such as
// lengths, UTF-8, dates and bitmaps; whether the parts fit together is left to check_consistency.
Result<Snapshot> decode_snapshot(Decoder& in) {
  Snapshot s;
  std::uint8_t tag = QB_TRY(in.u8());
  if (tag == 1) {
    s.identity = QB_TRY(in.text());
  } else if (tag != 0) {
    return Error("invalid option tag in Native search index");
  }
  s.revision = QB_TRY(in.i64());
  std::uint64_t n = QB_TRY(in.count());
  reserve_capped(s.documents, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    Document d;
    d.id = QB_TRY(in.u32());
    QB_TRY(in.take(reinterpret_cast<char*>(d.info_hash.data()), d.info_hash.size()));
    d.name = QB_TRY(in.text());
    d.updated_at_text = QB_TRY(in.text());
    d.first_seen_at = QB_TRY(in.datetime());
    d.updated_at = QB_TRY(in.datetime());
    d.source_id = QB_TRY(in.u32());
    d.total_size = QB_TRY(in.i64());
    d.file_count = QB_TRY(in.i64());
    d.seeders = QB_TRY(in.i64());
    d.leechers = QB_TRY(in.i64());
    d.category_id = QB_TRY(in.u8());
    s.documents.push_back(std::move(d));
  }
  n = QB_TRY(in.count());
  reserve_capped(s.sources, n);
  for (std::uint64_t i = 0; i < n; ++i) s.sources.push_back(QB_TRY(in.text()));
  n = QB_TRY(in.count());
  reserve_capped(s.terms, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string term = QB_TRY(in.text());
    Bitmap b = QB_TRY(in.bitmap());
    s.terms.push_back({std::move(term), Postings(std::move(b))});
  }
  n = QB_TRY(in.count());
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = QB_TRY(in.text());
    Bitmap b = QB_TRY(in.bitmap());
    // If a prefix occurs twice, the later bitmap replaces the earlier one.
    s.prefixes.insert_or_assign(std::move(key), std::move(b));
  }
  for (auto& b : s.categories) b = QB_TRY(in.bitmap());
  s.live = QB_TRY(in.bitmap());
  for (auto& order : s.sort_orders) {
    n = QB_TRY(in.count());
    reserve_capped(order, n);
    for (std::uint64_t i = 0; i < n; ++i) order.push_back(QB_TRY(in.u32()));
  }
  return s;
}

// Checks the relations between the parts of a decoded snapshot, which the checksum cannot vouch
// for: it shows that the bytes are those written, not that they make sense together. The first
// broken rule is the error returned.
Status check_consistency(const Snapshot& s) {
  for (std::size_t i = 1; i < s.documents.size(); ++i) {
    // Strictly ascending ids also rule out duplicates: 3, 7, 7 fails at the second 7. The terms
    // below are held to the same rule.
    if (s.documents[i - 1].id >= s.documents[i].id) return Error("invalid document order");
  }
  for (std::size_t i = 1; i < s.terms.size(); ++i) {
    if (!(s.terms[i - 1].term < s.terms[i].term)) return Error("invalid term order");
  }
  for (const auto& d : s.documents) {
    // Source ids are positions in the source list, so with three sources 0 to 2 pass and 3 fails.
    if (d.source_id >= s.sources.size()) return Error("invalid source ids");
  }
  for (const auto& d : s.documents) {
    // foreign_category_id itself is allowed; it is the highest id a document may carry.
    if (d.category_id > foreign_category_id) return Error("invalid category ids");
  }
  {
    Bitmap ids;
    for (const auto& d : s.documents) ids.add(d.id);
    // Equality works both ways: a live id without a document fails, and so does a document missing
    // from the live set. The subset checks below can then use the live set in place of the
    // documents.
    if (!(ids == s.live)) return Error("live set does not match documents");
  }
  const Error unknown("postings reference unknown documents");
  for (const auto& b : s.categories) {
    if (!b.is_subset_of(s.live)) return unknown;
  }
  for (const auto& [prefix, b] : s.prefixes) {
    if (!b.is_subset_of(s.live)) return unknown;
  }
  for (const auto& t : s.terms) {
    if (t.postings.is_inline()) {
      for (auto id : t.postings.inline_ids()) {
        if (!s.live.contains(id)) return unknown;
      }
    } else if (!t.postings.bitmap().is_subset_of(s.live)) {
      return unknown;
    }
  }
  const std::size_t n = s.documents.size();
  std::vector<bool> seen;
  for (const auto& order : s.sort_orders) {
    if (order.size() != n) return Error("invalid sort index");
    // The range check has to finish before the next loop, which uses each position as an index
    // into `seen`.
    for (auto p : order) {
      if (p >= n) return Error("invalid sort index");
    }
    seen.assign(n, false);
    // With n entries, each below n and none repeated, each position occurs exactly once. For n = 3
    // the order 2, 0, 1 passes and 2, 0, 2 fails at its third entry.
    for (auto p : order) {
      if (seen[p]) return Error("sort index is not a permutation");
      seen[p] = true;
    }
  }
  return {};
}

}  // namespace

Result<SearchIndex> load_snapshot(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return Error::os(errno).context(
        fmt::format("open Native search index {}; run build-search-index first", display_path(path)));
  }
  FileReader reader(fd.get());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Below 8 + 20 = 28 bytes there is no room for magic and digest. The check also keeps the
  // unsigned subtractions further down from wrapping.
  if (size < store_file_magic.size() + digest_size) return Error("truncated Native search index");

  std::array<char, 8> magic{};
  if (!QB_TRY(reader.read_exact(magic.data(), magic.size()))) return Error("truncated Native search index");
  // Compared before the hashing pass, so a file of another kind is reported as an unsupported
  // format and not as a checksum mismatch.
  if (std::string_view(magic.data(), magic.size()) != store_file_magic) {
    return Error("unsupported Native search index format");
  }

  // The digest covers the magic too, so hashing starts again from the first byte.
  QB_TRY(reader.seek(0));
  {
    Sha1 sha1;
    std::vector<char> piece(digest_piece);
    // Hashes up to the digest in pieces of at most 64 KiB, so the memory needed does not grow with
    // the file. The reader then stands right at the stored digest.
    std::uint64_t left = size - digest_size;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!QB_TRY(reader.read_exact(piece.data(), n))) return Error("unexpected end of Native search index");
      sha1.update(piece.data(), n);
      left -= n;
    }
    std::array<char, digest_size> stored{};
    if (!QB_TRY(reader.read_exact(stored.data(), stored.size()))) {
      return Error("unexpected end of Native search index");
    }
    if (std::memcmp(sha1.finish().data(), stored.data(), digest_size) != 0)
      return Error("Native search index checksum mismatch; rebuild it");
  }

  QB_TRY(reader.seek(static_cast<off_t>(store_file_magic.size())));
  // The budget is the body alone: a file of 1000 bytes leaves 1000 - 8 - 20 = 972.
  Decoder decoder(reader, size - store_file_magic.size() - digest_size);
  Snapshot snapshot = QB_TRY(decode_snapshot(decoder));
  // finish_index comes after this check, so it is handed a snapshot whose ids, positions and
  // orders agree with one another.
  QB_TRY(check_consistency(snapshot));
  SearchIndex index = finish_index(std::move(snapshot));
  index.index_bytes = size;
  return index;
}

}  // namespace qb
