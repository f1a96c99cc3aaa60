// libFuzzer target over the search store's file loader and its Roaring bitmap validator. The first byte picks
// the mode: a bitmap for the validator, a body sealed with magic and a correct digest (so the decoder and the
// consistency checks run), or raw file bytes. No input may crash, leak or print.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/sha1.hpp"
#include "search/bitmap.hpp"
#include "search/detail/roaring_reader.hpp"
#include "search/store_file.hpp"

namespace {

std::string sealed(std::string_view body) {
  std::string file = std::string(qb::store_file_magic) + std::string(body);
  const auto digest = qb::sha1_digest(file);
  file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return file;
}

void load_bytes(const std::string& bytes) {
  static int fd = memfd_create("qb-fuzz-store", 0);
  if (fd < 0) return;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto loaded = qb::load_snapshot(path);
  if (loaded) {
    // Touch what the loader built, so the sanitizers look at it.
    (void)loaded->estimated_memory_bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (!qb::detail::portable_bitmap_fault(rest)) {
        auto bitmap = qb::Bitmap::from_validated_portable(rest);
        std::string again;
        bitmap.append_portable(again);
        if (qb::detail::portable_bitmap_fault(again)) __builtin_trap();
      }
      break;
    case 1:
      load_bytes(sealed(rest));
      break;
    default:
      load_bytes(std::string(rest));
      break;
  }
  return 0;
}
