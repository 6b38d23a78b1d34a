#ifndef VORN_CORE_ALLOCATION_H
#define VORN_CORE_ALLOCATION_H

// Where the library's arrays come from: the elements of vectors and matrices,
// and the kernels' scratch. Every allocation goes through malloc, and every
// failure, a byte count past SIZE_MAX included, throws std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorn {

namespace detail {

// The bytes of n elements of T and extra more. Checked first, so that a huge n
// fails instead of wrapping around to a small allocation.
template <typename T>
std::size_t ArrayBytes(std::size_t n, std::size_t extra = 0) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are raw storage");
  if (n > (std::numeric_limits<std::size_t>::max() - extra) / sizeof(T)) throw std::bad_alloc();
  return n * sizeof(T) + extra;
}

// At least one byte, so that an empty array is a real allocation too.
inline void* Allocate(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace detail

// Results are written once, and on a fresh 4 KiB page that first write costs a
// fault; for a large array, asking for transparent huge pages makes that one
// fault per 2 MiB. The advice is only a hint: where it is refused, nothing
// changes.
inline void AdviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kThreshold = std::size_t(4) << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (bytes < kThreshold) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Allocates n elements as one array, for an owner to free with DeleteArray.
// Plain malloc, not an over-aligned allocation: the C library reuses a freed
// large block for the next one of its size, while its aligned allocations go
// back to the system and fault their pages in again on every new result.
template <typename T>
T* NewArray(std::size_t n) {
  const std::size_t bytes = detail::ArrayBytes<T>(n);
  void* p = detail::Allocate(bytes);
  AdviseHugePages(p, bytes);
  return static_cast<T*>(p);
}

template <typename T>
void DeleteArray(T* p) {
  std::free(p);
}

// A kernel's scratch: n elements from a 64-byte boundary, freed with the
// object. The kernels load whole 64-byte vectors from it, and from malloc's
// 16-byte alignment every such load would straddle two cache lines. The block
// is malloc's own, 63 bytes longer, so that it is reused like any other (see
// NewArray); the elements are left unset.
template <typename T>
class ScratchArray {
 public:
  static constexpr std::size_t kAlignment = 64;

  ScratchArray() = default;
  explicit ScratchArray(std::size_t n) : block(detail::Allocate(detail::ArrayBytes<T>(n, kAlignment - 1))) {
    const auto address = (reinterpret_cast<std::uintptr_t>(block) + kAlignment - 1) & ~std::uintptr_t(kAlignment - 1);
    data = reinterpret_cast<T*>(address);
  }

  ScratchArray(ScratchArray&& other) noexcept : block(other.block), data(other.data) {
    other.block = nullptr;
    other.data = nullptr;
  }
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    std::swap(block, other.block);
    std::swap(data, other.data);
    return *this;
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  ~ScratchArray() { std::free(block); }

  T* Data() const { return data; }
  explicit operator bool() const { return data != nullptr; }

 private:
  void* block = nullptr;
  T* data = nullptr;
};

}  // namespace vorn

#endif
