#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct roaring_bitmap_s;

namespace qb {

// A compressed set of 32-bit ids (Roaring), kept in array and bitset containers only: nothing here makes
// run containers, so the portable size of a bitmap built in this process follows from its cardinalities.
class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  Bitmap& operator=(Bitmap&& other) noexcept;

  static Bitmap of(std::initializer_list<std::uint32_t> ids);

  void add(std::uint32_t id);
  void remove(std::uint32_t id);
  bool contains(std::uint32_t id) const;
  std::uint64_t cardinality() const;
  bool empty() const;
  void clear();

  Bitmap& operator|=(const Bitmap& other);
  Bitmap& operator-=(const Bitmap& other);
  Bitmap& operator&=(const Bitmap& other);
  friend Bitmap operator&(const Bitmap& a, const Bitmap& b);
  // The number of ids in both, without making the intersection.
  std::uint64_t and_cardinality(const Bitmap& other) const;
  bool is_subset_of(const Bitmap& other) const;
  friend bool operator==(const Bitmap& a, const Bitmap& b);

  // Ascending ids.
  std::vector<std::uint32_t> to_vector() const;
  // Calls `f(id)` in ascending order until it answers false.
  template <class F>
  void for_each(F&& f) const {
    iterate(
        +[](std::uint32_t id, void* ctx) { return (*static_cast<F*>(ctx))(id); }, &f);
  }

  // The byte length of the portable serialization and the serialization itself, appended to `out`.
  std::size_t portable_size() const;
  void append_portable(std::string& out) const;
  // Builds a bitmap from bytes that `validate_portable_bitmap` accepted; never call it with other bytes.
  static Bitmap from_validated_portable(std::string_view bytes);

 private:
  explicit Bitmap(roaring_bitmap_s* r) : r_(r) {}
  void iterate(bool (*f)(std::uint32_t, void*), void* ctx) const;
  roaring_bitmap_s* r_;
};

}  // namespace qb
