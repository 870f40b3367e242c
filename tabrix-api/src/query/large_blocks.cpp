#include "tabrix-api/query/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

namespace tabrix::api {

namespace {

/// Address space only: pages are taken as blocks touch them, and the reservation is not counted
/// against the system's memory (where the system counts it anyway, the reservation fails and
/// every block comes from the C library).
constexpr std::size_t kReservedBytes = std::size_t{1} << 40;
/// Blocks are carved in these steps, so that freed neighbours merge into blocks a later, larger
/// request fits.
constexpr std::size_t kGrainBytes = std::size_t{64} << 10;
/// Before each block: its carved size, padded to the alignment the block promises.
constexpr std::size_t kHeaderBytes = 64;

/// Set once the range is reserved; read without the lock by `large_block_give`, which every
/// `operator delete` of the program calls.
std::atomic<char*> reserved_base{nullptr};

class KeptRange {
 public:
  void* take(std::size_t bytes) {
    if (bytes > kReservedBytes / 2) return nullptr;
    const std::size_t need = (bytes + kHeaderBytes + kGrainBytes - 1) / kGrainBytes * kGrainBytes;
    std::lock_guard lock(mutex_);
    if (!reserve()) return nullptr;
    std::size_t place = 0;
    std::size_t size = need;
    if (auto fit = by_size_.lower_bound({need, 0}); fit != by_size_.end()) {
      place = fit->second;
      size = fit->first;
      forget(place, size);
      if (size - need >= kGrainBytes) {
        keep(place + need, size - need);
        size = need;
      }
    } else if (!by_place_.empty() && by_place_.rbegin()->first + by_place_.rbegin()->second == top_) {
      // The free block at the top grows into untouched space rather than leaving a gap below it.
      place = by_place_.rbegin()->first;
      if (place + need > kReservedBytes) return nullptr;
      forget(place, by_place_.rbegin()->second);
      top_ = place + need;
    } else {
      if (top_ + need > kReservedBytes) return nullptr;
      place = top_;
      top_ += need;
    }
    resident_end_ = std::max(resident_end_, place + size);
    char* block = base_ + place;
    *reinterpret_cast<std::size_t*>(block) = size;
    return block + kHeaderBytes;
  }

  void give(char* data) {
    std::size_t place = static_cast<std::size_t>(data - kHeaderBytes - base_);
    std::lock_guard lock(mutex_);
    std::size_t size = *reinterpret_cast<const std::size_t*>(base_ + place);
    if (auto next = by_place_.find(place + size); next != by_place_.end()) {
      const std::size_t next_size = next->second;
      forget(next->first, next_size);
      size += next_size;
    }
    if (auto after = by_place_.lower_bound(place); after != by_place_.begin()) {
      auto before = std::prev(after);
      if (before->first + before->second == place) {
        const std::size_t before_place = before->first;
        const std::size_t before_size = before->second;
        forget(before_place, before_size);
        place = before_place;
        size += before_size;
      }
    }
    if (place + size == top_) {
      top_ = place;
      return;
    }
    keep(place, size);
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (base_ == nullptr) return;
    for (const auto& [place, size] : by_place_) ::madvise(base_ + place, size, MADV_DONTNEED);
    if (resident_end_ > top_) ::madvise(base_ + top_, resident_end_ - top_, MADV_DONTNEED);
    resident_end_ = top_;
  }

 private:
  bool reserve() {
    if (base_ != nullptr) return true;
    if (failed_) return false;
    void* range = ::mmap(nullptr, kReservedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    if (range == MAP_FAILED) {
      failed_ = true;
      return false;
    }
    base_ = static_cast<char*>(range);
    reserved_base.store(base_, std::memory_order_release);
    return true;
  }

  void keep(std::size_t place, std::size_t size) {
    by_place_.emplace(place, size);
    by_size_.emplace(size, place);
  }

  void forget(std::size_t place, std::size_t size) {
    by_place_.erase(place);
    by_size_.erase({size, place});
  }

  std::mutex mutex_;
  char* base_ = nullptr;
  bool failed_ = false;
  /// Offset past the highest block in use; free space above it is not in the maps.
  std::size_t top_ = 0;
  /// Offset past the highest page touched since the last release.
  std::size_t resident_end_ = 0;
  std::map<std::size_t, std::size_t> by_place_;
  std::set<std::pair<std::size_t, std::size_t>> by_size_;
};

/// Never destroyed: blocks may be freed while the program's statics are torn down.
KeptRange& kept_range() {
  alignas(KeptRange) static unsigned char storage[sizeof(KeptRange)];
  static KeptRange* range = new (storage) KeptRange();
  return *range;
}

}  // namespace

void* large_block_take(std::size_t bytes) noexcept {
  try {
    return kept_range().take(bytes);
  } catch (...) {
    // The free maps' nodes could not be allocated; the C library serves this block.
    return nullptr;
  }
}

bool large_block_give(void* block) noexcept {
  char* base = reserved_base.load(std::memory_order_acquire);
  char* data = static_cast<char*>(block);
  if (base == nullptr || data < base || data >= base + kReservedBytes) return false;
  try {
    kept_range().give(data);
  } catch (...) {
    // A free block whose map node could not be allocated stays out of reuse.
  }
  return true;
}

void release_large_blocks() noexcept { kept_range().release(); }

}  // namespace tabrix::api
