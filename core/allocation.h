#ifndef VORN_CORE_ALLOCATION_H
#define VORN_CORE_ALLOCATION_H

// Where the library's arrays come from: the elements of vectors and matrices,
// and the kernels' scratch. Every allocation goes through malloc, and every
// failure, a byte count past SIZE_MAX included, throws std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <pthread.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "runtime/task_manager.h"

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

// Large blocks of results freed inside a worker block, kept for the next
// result of the same size. The C library maps a block this large afresh for
// every result and unmaps it when it is freed, and the first store to each of
// its pages then faults and has the kernel clear the page: on 8 cores a
// 4096 x 4096 sum in a block spent 40 % as long clearing pages as adding. A
// program that repeats an operation, as a solver's loop does, frees each
// result just after it makes the next, so that the next one after that finds
// the freed block here, its pages in place. Only inside a block, where the
// program has asked for speed, and only a few blocks, at most kRetained bytes
// in all: the block's end lets go of them, and so does an allocation that
// would otherwise fail. Sanitizer builds keep nothing, so that a read of a
// freed result is still caught there.
class KeptResults {
 public:
  static constexpr std::size_t kSmallest = std::size_t(4) << 20;
  static constexpr std::size_t kSlots = 2;
  static constexpr std::size_t kRetained = std::size_t(1) << 30;

  // A kept block of exactly bytes, or nullptr.
  void* Take(std::size_t bytes) noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    for (Block& block : blocks)
      if (block.address != nullptr && block.bytes == bytes) {
        retained -= bytes;
        return std::exchange(block, Block{}).address;
      }
    return nullptr;
  }

  // Keeps a freed block, or frees it: outside a worker block, where it is too
  // small or too large to keep, or where there is no room for it.
  void Keep(void* address, std::size_t bytes) noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (KARVEL::num_threads > 0 && bytes >= kSmallest) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (retained + bytes <= kRetained)
        for (Block& block : blocks)
          if (block.address == nullptr) {
            block = Block{address, bytes};
            retained += bytes;
            return;
          }
    }
#endif
    std::free(address);
  }

  // Lets go of every kept block; whether there was one.
  bool Release() noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    bool any = false;
    for (Block& block : blocks) {
      any = any || block.address != nullptr;
      std::free(std::exchange(block, Block{}).address);
    }
    retained = 0;
    return any;
  }

 private:
  struct Block {
    void* address = nullptr;
    std::size_t bytes = 0;
  };
  std::mutex mutex;
  Block blocks[kSlots];
  std::size_t retained = 0;
};
inline KeptResults kept_results;

// At least one byte, so that an empty array is a real allocation too. Where
// memory runs out, the kept results go first.
inline void* Allocate(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr && kept_results.Release()) p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace detail

// Called as a worker block ends.
inline void ReleaseKeptResults() noexcept { detail::kept_results.Release(); }

// The span of a transparent huge page on x86-64.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Results are written once, and on a fresh 4 KiB page that first write costs a
// fault; for a large array, asking for transparent huge pages makes that one
// fault per kHugePage. The advice is only a hint: where it is refused, nothing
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

constexpr std::size_t kCacheLine = 64;

// The first cache-line boundary at or past p.
inline std::uintptr_t FirstLineFrom(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) + kCacheLine - 1) & ~std::uintptr_t(kCacheLine - 1);
}

// Arrays of at least this many bytes start on a 64-byte boundary. The kernels
// load and store whole vectors of rows of C, and from malloc's 16-byte
// alignment every such row of a tile straddles two cache lines: that costs
// 5-7 % of a large product or inverse. A smaller array is left as malloc gives
// it, spending no bytes on slack.
constexpr std::size_t kAlignedArray = 4096;

// Allocates n elements as one array, for an owner to free with DeleteArray,
// giving the same n. Plain malloc, not an over-aligned allocation: the C
// library reuses a freed large block for the next one of its size, while its
// aligned allocations go back to the system and fault their pages in again
// on every new result. A large array is placed in a block a line longer, at
// the first line boundary that leaves room for the block's address just
// before it.
template <typename T>
T* NewArray(std::size_t n) {
  const std::size_t bytes = detail::ArrayBytes<T>(n);
  if (bytes < kAlignedArray) return static_cast<T*>(detail::Allocate(bytes));
  const std::size_t block_bytes = detail::ArrayBytes<T>(n, kCacheLine);
  void* block = detail::kept_results.Take(block_bytes);
  if (block == nullptr) {
    block = detail::Allocate(block_bytes);
    AdviseHugePages(block, block_bytes);
  }
  const std::uintptr_t address = FirstLineFrom(static_cast<char*>(block) + sizeof block);
  std::memcpy(reinterpret_cast<void*>(address - sizeof block), &block, sizeof block);
  return reinterpret_cast<T*>(address);
}

template <typename T>
void DeleteArray(T* p, std::size_t n) {
  if (p == nullptr || n * sizeof(T) < kAlignedArray) return std::free(p);
  void* block;
  std::memcpy(&block, reinterpret_cast<const char*>(p) - sizeof block, sizeof block);
  detail::kept_results.Keep(block, detail::ArrayBytes<T>(n, kCacheLine));
}

namespace detail {

// Blocks of scratch a thread has finished with, kept for its next kernel. The
// C library hands a large freed block back to the system once the top of its
// heap holds enough free memory, and every new product or inverse then faults
// all its scratch pages in afresh and has the kernel clear them: at n = 256 that
// took as long as the arithmetic. A few blocks, at most kRetained bytes in all,
// stay with each thread until it ends; a larger block goes back to malloc.
//
// Each thread's cache is a thread_local without a destructor: registering one
// for a thread takes memory, and the C library ends the process when it cannot
// have it. A thread's blocks are let go as it ends through a thread-specific
// key instead, whose value is set without allocating and could only fail by
// saying so; a thread whose cache could not be registered keeps nothing. The
// main thread's blocks stay until the process ends.
class ScratchCache {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kRetained = std::size_t(32) << 20;

  ScratchCache() = default;
  ScratchCache(const ScratchCache&) = delete;
  ScratchCache& operator=(const ScratchCache&) = delete;

  // Lets go of every kept block.
  void Release() noexcept {
    for (Block& block : blocks) std::free(std::exchange(block, Block{}).address);
    retained = 0;
  }

  // The smallest kept block of at least bytes, or nullptr; the cache lets go
  // of it, and bytes becomes its size.
  void* Take(std::size_t& bytes) noexcept {
    Block* best = nullptr;
    for (Block& block : blocks)
      if (block.address != nullptr && block.bytes >= bytes && (best == nullptr || block.bytes < best->bytes))
        best = &block;
    if (best == nullptr) return nullptr;
    bytes = best->bytes;
    retained -= bytes;
    return std::exchange(*best, Block{}).address;
  }

  // Keeps a block of bytes, letting go of the least recently kept ones as far
  // as needed to stay within the slots and kRetained.
  void Keep(void* address, std::size_t bytes) noexcept {
    if (bytes > kRetained || !Registered()) return std::free(address);
    for (;;) {
      Block* oldest = nullptr;
      std::size_t used = 0;
      for (Block& block : blocks) {
        if (block.address == nullptr) continue;
        ++used;
        if (oldest == nullptr || block.kept < oldest->kept) oldest = &block;
      }
      if (used < kSlots && retained + bytes <= kRetained) break;
      retained -= oldest->bytes;
      std::free(std::exchange(*oldest, Block{}).address);
    }
    for (Block& block : blocks)
      if (block.address == nullptr) {
        block = Block{address, bytes, ++clock};
        break;
      }
    retained += bytes;
  }

 private:
  struct Block {
    void* address = nullptr;
    std::size_t bytes = 0;
    std::uint64_t kept = 0;  // when, on clock: the oldest goes first
  };
  // Whether the thread's end will release this cache; asked before the first
  // block is kept.
  bool Registered() noexcept;

  Block blocks[kSlots];
  std::size_t retained = 0;
  std::uint64_t clock = 0;
  bool registered = false;
};

// The key whose destructor releases a thread's cache as the thread ends; made
// as the library is loaded. Without it no thread keeps anything.
struct ScratchKey {
  ScratchKey() noexcept
      : made(pthread_key_create(&key, [](void* cache) { static_cast<ScratchCache*>(cache)->Release(); }) == 0) {}
  pthread_key_t key{};
  bool made;
};
inline ScratchKey scratch_key;

inline bool ScratchCache::Registered() noexcept {
  if (!registered) registered = scratch_key.made && pthread_setspecific(scratch_key.key, this) == 0;
  return registered;
}

inline ScratchCache& ThisThreadsScratch() {
  thread_local ScratchCache cache;
  return cache;
}

}  // namespace detail

// A kernel's scratch: n elements from a 64-byte boundary, freed with the
// object into this thread's cache. The kernels load whole 64-byte vectors from
// it, and from malloc's 16-byte alignment every such load would straddle two
// cache lines. The elements are left unset.
template <typename T>
class ScratchArray {
 public:
  static constexpr std::size_t kAlignment = kCacheLine;

  ScratchArray() = default;
  explicit ScratchArray(std::size_t n) : bytes(detail::ArrayBytes<T>(n, kAlignment - 1)) {
    block = detail::ThisThreadsScratch().Take(bytes);
    if (block == nullptr) block = detail::Allocate(bytes);
    data = reinterpret_cast<T*>(FirstLineFrom(block));
  }

  ScratchArray(ScratchArray&& other) noexcept
      : block(std::exchange(other.block, nullptr)),
        bytes(std::exchange(other.bytes, 0)),
        data(std::exchange(other.data, nullptr)) {}
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    std::swap(block, other.block);
    std::swap(bytes, other.bytes);
    std::swap(data, other.data);
    return *this;
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  ~ScratchArray() {
    if (block != nullptr) detail::ThisThreadsScratch().Keep(block, bytes);
  }

  T* Data() const { return data; }
  explicit operator bool() const { return data != nullptr; }

 private:
  void* block = nullptr;
  std::size_t bytes = 0;  // the block's, which may be more than asked for
  T* data = nullptr;
};

}  // namespace vorn

#endif
