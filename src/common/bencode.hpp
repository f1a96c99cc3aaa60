#pragma once

// Bencode (BEP 3): a tree of integers, byte strings, lists and dictionaries.
// Decoding is iterative and bounded by explicit limits, since every input comes from the network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qb::bencode {

struct Limits {
  std::size_t max_depth = 32;         // nested lists and dictionaries; a top-level dictionary is depth 1
  std::size_t max_elements = 100000;  // values of every kind, dictionary keys included
  std::size_t max_size = 8u << 20;    // bytes one value may span
};

class Value;
struct Entry;
using List = std::vector<Value>;
using Dict = std::vector<Entry>;  // wire order; duplicate keys are kept and lookups take the first

class Value {
 public:
  enum class Type : std::uint8_t { integer, bytes, list, dict };

  // Defined below, once Entry is complete (clang checks every alternative of the variant here).
  Value();
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(List l);
  Value(Dict d);

  Type type() const { return static_cast<Type>(v_.index()); }

  // Null when the value is of another type.
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* as_bytes() const { return std::get_if<std::string>(&v_); }
  const List* as_list() const { return std::get_if<List>(&v_); }
  const Dict* as_dict() const { return std::get_if<Dict>(&v_); }
  List* as_list() { return std::get_if<List>(&v_); }
  Dict* as_dict() { return std::get_if<Dict>(&v_); }

  // First entry with that key; null when this is not a dictionary or the key is absent.
  const Value* find(std::string_view key) const;
  std::optional<std::int64_t> find_int(std::string_view key) const;
  std::optional<std::string_view> find_bytes(std::string_view key) const;
  const List* find_list(std::string_view key) const;
  const Dict* find_dict(std::string_view key) const;

  // Where a decoded value lies in the decoder's input: offset of its first byte and its length.
  // Built values have (0, 0).
  std::size_t offset() const { return offset_; }
  std::size_t length() const { return length_; }
  std::string_view span_in(std::string_view input) const { return input.substr(offset_, length_); }

 private:
  friend class Decoder;
  std::variant<std::int64_t, std::string, List, Dict> v_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

struct Entry {
  std::string key;
  Value value;
};

inline Value::Value() : v_(std::int64_t{0}) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
inline Value::Value(I i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Dict d) : v_(std::move(d)) {}

// The whole input must be exactly one value.
Result<Value> decode(std::string_view input, const Limits& limits);

struct Prefix {
  Value value;
  std::string_view rest;  // the bytes after the value
};
// One value from the front of the input; whatever follows it is handed back untouched.
Result<Prefix> decode_prefix(std::string_view input, const Limits& limits);

// Canonical form: dictionary keys written in byte order (stable for duplicates).
std::string encode(const Value& value);

}  // namespace qb::bencode
