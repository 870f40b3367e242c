#pragma once
// A list that grows without ever moving what it holds: the first few elements inside the list
// itself, the rest in chunks of doubling size up to a cap. So a short list costs no allocation,
// and a list of millions never holds its old and its new copy at once, as a growing vector does
// when it moves to a larger buffer; past the cap it wastes at most one chunk's room.
//
// For small trivially copyable elements that are appended and then read by index.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace tabrix::query {

template <class T>
class ChunkedList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void push_back(const T& v) {
    if (size_ < kInline) {
      inline_[size_++] = v;
      return;
    }
    const auto [chunk, at] = place(size_);
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<T[]>(chunk_size(chunk)));
    chunks_[chunk][at] = v;
    ++size_;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  /// Element `i`, below `size()`.
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept {
    if (i < kInline) return inline_[i];
    const auto [chunk, at] = place(i);
    return chunks_[chunk][at];
  }

 private:
  static constexpr std::size_t kInline = 4;
  static constexpr std::size_t kFirstChunk = 16;
  static constexpr std::size_t kDoublings = 8;  // chunks of 16 to 2048, then 4096 each
  static constexpr std::size_t kDoubled = kFirstChunk * ((std::size_t{1} << kDoublings) - 1);
  static constexpr std::size_t kMaxChunk = kFirstChunk << kDoublings;

  static constexpr std::size_t chunk_size(std::size_t chunk) noexcept {
    return chunk < kDoublings ? kFirstChunk << chunk : kMaxChunk;
  }
  // The chunk and the place in it of element `i` (not inline).
  static constexpr std::pair<std::size_t, std::size_t> place(std::size_t i) noexcept {
    const std::size_t j = i - kInline;
    if (j >= kDoubled) return {kDoublings + (j - kDoubled) / kMaxChunk, (j - kDoubled) % kMaxChunk};
    const std::size_t chunk = std::bit_width(j / kFirstChunk + 1) - 1;
    return {chunk, j - kFirstChunk * ((std::size_t{1} << chunk) - 1)};
  }

  std::array<T, kInline> inline_{};
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace tabrix::query
