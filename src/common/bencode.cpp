/*
 * Turns bencode bytes into a tree of values and back, and looks up dictionary entries by key.
 * Decoder::run reads one value in a loop: an opening letter pushes a Frame, a finished value goes
 * through place to the innermost open frame, and a closing 'e' pops its frame and places that in
 * turn. With no frame left, the value is the result. The readers share pos_, which also gives the
 * byte named in errors. decode insists on using up the whole input, while decode_prefix hands back
 * the rest.
 */
#include "common/bencode.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qb::bencode {

const Value* Value::find(std::string_view key) const {
  const Dict* d = as_dict();
  if (!d) return nullptr;
  for (const Entry& e : *d)
    if (e.key == key) return &e.value;
  return nullptr;
}

std::optional<std::int64_t> Value::find_int(std::string_view key) const {
  const Value* v = find(key);
  // A value of another type is answered like a missing key.
  if (!v || !v->as_int()) return std::nullopt;
  return *v->as_int();
}

std::optional<std::string_view> Value::find_bytes(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->as_bytes()) return std::nullopt;
  // The view points into this value's own string, so it must not outlive the value.
  return std::string_view(*v->as_bytes());
}

const List* Value::find_list(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_list() : nullptr;
}

const Dict* Value::find_dict(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_dict() : nullptr;
}

// Iterative: open lists and dictionaries live on an explicit stack bounded by max_depth.
class Decoder {
 public:
  Decoder(std::string_view input, const Limits& limits)
      : in_(input), end_(std::min(input.size(), limits.max_size)), limits_(limits) {}

  Result<Value> run() {
    while (true) {
      if (pos_ >= end_) return fail("unexpected end of input");
      char c = in_[pos_];
      if (!stack_.empty() && c == 'e') {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        // A key still waits for its value, as in "d1:ae"; pos_ has not moved yet, so the error
        // names the 'e'.
        if (f.key) return fail("missing dictionary value");
        ++pos_;
        f.value.offset_ = f.start;
        f.value.length_ = pos_ - f.start;
        // The frame is already popped, so place sees its parent on top of the stack.
        if (auto done = place(std::move(f.value))) return std::move(*done);
        continue;
      }
      // Closing letters never get here, but keys do: "d1:ai1ee" counts three elements, the
      // dictionary, its key and the integer.
      if (++elements_ > limits_.max_elements) return fail("too many elements");
      bool want_key = !stack_.empty() && stack_.back().value.as_dict() && !stack_.back().key;
      if (want_key && (c < '0' || c > '9')) return fail("dictionary key is not a string");
      if (c == 'l' || c == 'd') {
        // The stack holds the containers already open, so with max_depth 32 the 33rd nested one is
        // refused.
        if (stack_.size() >= limits_.max_depth) return fail("nesting too deep");
        stack_.push_back(Frame{c == 'l' ? Value(List{}) : Value(Dict{}), pos_, std::nullopt});
        ++pos_;
        continue;
      }
      std::size_t start = pos_;
      Value v;
      if (c == 'i') {
        auto i = read_int();
        if (!i) return std::move(i).error();
        v = Value(*i);
      } else if (c >= '0' && c <= '9') {
        auto s = read_string();
        if (!s) return std::move(s).error();
        if (want_key) {
          stack_.back().key = std::move(*s);
          // A key is parked in its frame and skips place; the next value read, or the container
          // opened next once it closes, is paired with it.
          continue;
        }
        v = Value(std::move(*s));
      } else {
        return fail("unexpected byte");
      }
      v.offset_ = start;
      v.length_ = pos_ - start;
      if (auto done = place(std::move(v))) return std::move(*done);
    }
  }

  std::size_t position() const { return pos_; }

 private:
  struct Frame {
    Value value;
    // Position of the opening 'l' or 'd', so the recorded span covers both the opening and the
    // closing letter.
    std::size_t start;
    std::optional<std::string> key;  // a dictionary key waiting for its value
  };

  // Hands a finished value to its parent; answers it when it is the top-level value.
  std::optional<Value> place(Value v) {
    if (stack_.empty()) return v;
    Frame& top = stack_.back();
    if (List* l = top.value.as_list()) {
      l->push_back(std::move(v));
    } else {
      // The key is set here, because run refuses to read a dictionary's value before its key.
      // Resetting it afterwards makes run expect a key again.
      top.value.as_dict()->push_back(Entry{std::move(*top.key), std::move(v)});
      top.key.reset();
    }
    return std::nullopt;
  }

  // Recognises the end-of-input case by its text, so the wording here and in the callers must stay
  // the same.
  Error fail(std::string_view what) const {
    // Running into the size limit inside a longer input is a limit, not a truncation.
    if (what == "unexpected end of input" && pos_ >= end_ && end_ < in_.size())
      return Error(fmt::format("invalid bencode: value exceeds {} bytes at byte {}", limits_.max_size, pos_));
    return Error(fmt::format("invalid bencode: {} at byte {}", what, pos_));
  }

  // i<digits>e with an optional minus; no leading zeros and no "-0" (BEP 3).
  Result<std::int64_t> read_int() {
    ++pos_;
    bool negative = false;
    if (pos_ < end_ && in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    std::size_t digits = pos_;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
    const std::uint64_t bound =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    while (pos_ < end_ && in_[pos_] >= '0' && in_[pos_] <= '9') {
      auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Checks before multiplying, so magnitude never passes bound. For a positive number at
      // 922337203685477580, a next digit 7 still fits, while 8 lowers the quotient to
      // 922337203685477579 and fails.
      if (magnitude > (bound - d) / 10) return fail("integer out of range");
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
    if (pos_ >= end_) return fail("unexpected end of input");
    if (in_[pos_] != 'e' || pos_ == digits) return fail("invalid integer");
    // Refuses "i03e" and "i-0e" but accepts "i0e"; pos_ goes back so that the error names the
    // first digit.
    if ((in_[digits] == '0' && pos_ - digits > 1) || (negative && magnitude == 0)) {
      pos_ = digits;
      return fail("invalid integer");
    }
    ++pos_;
    // A magnitude of 2^63 does not fit in int64_t before negation, so the minimum is returned
    // directly.
    if (negative)
      return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  // <length>:<bytes>; the length has no leading zeros.
  Result<std::string> read_string() {
    std::size_t digits = pos_;
    std::size_t length = 0;
    while (pos_ < end_ && in_[pos_] >= '0' && in_[pos_] <= '9') {
      if (length > (end_ - pos_)) return fail("unexpected end of input");  // longer than anything left
      length = length * 10 + static_cast<std::size_t>(in_[pos_] - '0');
      ++pos_;
    }
    if (pos_ >= end_) return fail("unexpected end of input");
    // run calls this only on a digit, so at least one has been read; "0:" is an empty string,
    // "03:" is refused.
    if (in_[pos_] != ':' || (in_[digits] == '0' && pos_ - digits > 1)) {
      pos_ = digits;
      return fail("invalid string length");
    }
    ++pos_;
    if (length > end_ - pos_) {
      // Moving to the end lets fail tell a value cut off by max_size from a truncated input.
      pos_ = end_;
      return fail("unexpected end of input");
    }
    std::string s(in_.substr(pos_, length));
    pos_ += length;
    return s;
  }

  std::string_view in_;
  // First position that must not be read: the input's end or max_size, whichever comes first.
  std::size_t end_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
  Limits limits_;
  std::vector<Frame> stack_;
};

Result<Value> decode(std::string_view input, const Limits& limits) {
  // Refuses oversized input before parsing; decode_prefix accepts it as long as the first value
  // fits the limit.
  if (input.size() > limits.max_size)
    return Error(fmt::format("invalid bencode: input exceeds {} bytes at byte {}", limits.max_size, limits.max_size));
  Decoder d(input, limits);
  auto v = d.run();
  if (!v) return v;
  if (d.position() != input.size())
    return Error(fmt::format("invalid bencode: trailing bytes after value at byte {}", d.position()));
  return v;
}

Result<Prefix> decode_prefix(std::string_view input, const Limits& limits) {
  Decoder d(input, limits);
  auto v = d.run();
  if (!v) return std::move(v).error();
  // The rest is a view into the caller's input, which has to outlive it.
  return Prefix{std::move(*v), input.substr(d.position())};
}

namespace {

void encode_into(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::integer:
      fmt::format_to(std::back_inserter(out), "i{}e", *v.as_int());
      break;
    case Value::Type::bytes:
      fmt::format_to(std::back_inserter(out), "{}:", v.as_bytes()->size());
      out += *v.as_bytes();
      break;
    case Value::Type::list:
      out += 'l';
      for (const Value& item : *v.as_list()) encode_into(out, item);
      out += 'e';
      break;
    case Value::Type::dict: {
      std::vector<const Entry*> sorted;
      sorted.reserve(v.as_dict()->size());
      // Sorts pointers, leaving the value untouched and its entries uncopied. Duplicates keep
      // their order, so find still meets the same first entry after a round trip.
      for (const Entry& e : *v.as_dict()) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
      out += 'd';
      for (const Entry* e : sorted) {
        fmt::format_to(std::back_inserter(out), "{}:", e->key.size());
        out += e->key;
        encode_into(out, e->value);
      }
      out += 'e';
      break;
    }
  }
}

}  // namespace

std::string encode(const Value& value) {
  std::string out;
  encode_into(out, value);
  return out;
}

}  // namespace qb::bencode
