/*
 * Wraps a CRoaring bitmap in a value type that owns one heap handle. Handles made by the library
 * are checked before use, so a failed allocation trips an assertion instead of reaching later
 * calls. A bitmap that was moved from by construction holds null: it can be destroyed or assigned
 * to, but it must not be used otherwise.
 */
#include "search/bitmap.hpp"

#include <roaring/roaring.h>

#include "common/assert.hpp"

namespace qb {

namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  QB_ASSERT(r != nullptr);
  return r;
}

}  // namespace

Bitmap::Bitmap() : r_(checked(roaring_bitmap_create())) {}

Bitmap::~Bitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}

Bitmap::Bitmap(const Bitmap& other) : r_(checked(roaring_bitmap_copy(other.r_))) {}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    // The copy is complete before this object changes, and its destructor frees the old handle
    // after the swap.
    Bitmap copy(other);
    std::swap(r_, copy.r_);
  }
  return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  // The source ends up with this bitmap's former handle and frees it later, so it is not
  // necessarily empty after the move.
  if (this != &other) std::swap(r_, other.r_);
  return *this;
}

Bitmap Bitmap::of(std::initializer_list<std::uint32_t> ids) {
  Bitmap out;
  for (auto id : ids) out.add(id);
  return out;
}

void Bitmap::add(std::uint32_t id) { roaring_bitmap_add(r_, id); }
void Bitmap::remove(std::uint32_t id) { roaring_bitmap_remove(r_, id); }
bool Bitmap::contains(std::uint32_t id) const { return roaring_bitmap_contains(r_, id); }
std::uint64_t Bitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
bool Bitmap::empty() const { return roaring_bitmap_is_empty(r_); }
void Bitmap::clear() { roaring_bitmap_clear(r_); }

Bitmap& Bitmap::operator|=(const Bitmap& other) {
  roaring_bitmap_or_inplace(r_, other.r_);
  return *this;
}

Bitmap& Bitmap::operator-=(const Bitmap& other) {
  roaring_bitmap_andnot_inplace(r_, other.r_);
  return *this;
}

Bitmap& Bitmap::operator&=(const Bitmap& other) {
  roaring_bitmap_and_inplace(r_, other.r_);
  return *this;
}

Bitmap operator&(const Bitmap& a, const Bitmap& b) { return Bitmap(checked(roaring_bitmap_and(a.r_, b.r_))); }

std::uint64_t Bitmap::and_cardinality(const Bitmap& other) const {
  return roaring_bitmap_and_cardinality(r_, other.r_);
}

bool Bitmap::is_subset_of(const Bitmap& other) const { return roaring_bitmap_is_subset(r_, other.r_); }

bool operator==(const Bitmap& a, const Bitmap& b) { return roaring_bitmap_equals(a.r_, b.r_); }

std::vector<std::uint32_t> Bitmap::to_vector() const {
  std::vector<std::uint32_t> out(cardinality());
  // An empty vector's `data()` may be null, so the library is not called for it.
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

void Bitmap::iterate(bool (*f)(std::uint32_t, void*), void* ctx) const { roaring_iterate(r_, f, ctx); }

std::size_t Bitmap::portable_size() const { return roaring_bitmap_portable_size_in_bytes(r_); }

void Bitmap::append_portable(std::string& out) const {
  // Writing starts at the old end, so bytes already in `out` are kept.
  const std::size_t at = out.size();
  const std::size_t size = portable_size();
  out.resize(at + size);
  const std::size_t written = roaring_bitmap_portable_serialize(r_, out.data() + at);
  // The buffer was sized beforehand, so a different length would mean stray or missing bytes.
  QB_ASSERT(written == size);
}

Bitmap Bitmap::from_validated_portable(std::string_view bytes) {
  // Reading stays within `bytes.size()`; bytes that do not parse trip the assertion rather than
  // return an error.
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  QB_ASSERT(r != nullptr);
  return Bitmap(r);
}

}  // namespace qb
