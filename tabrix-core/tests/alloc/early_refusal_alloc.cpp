// What reading a document allocates, counted by replacing the global operator new of this program
// alone (the library's other tests keep the allocator they run with).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/storage/codec.hpp"

namespace {

// Bytes live now and the most live at once since the last reset.
std::size_t g_live = 0;
std::size_t g_peak = 0;

void* take(std::size_t n) {
  void* p = std::malloc(n + alignof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return static_cast<char*>(p) + alignof(std::max_align_t);
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - alignof(std::max_align_t);
  g_live -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }

namespace tabrix::core {
namespace {

// The most bytes live at once while `read` runs, beyond what was live before.
template <class F>
std::size_t peak_of(F&& read) {
  const std::size_t before = g_live;
  g_peak = before;
  read();
  return g_peak - before;
}

// A saved version whose definition is an array of `n` small objects, without the members from
// `createdBy` on when `complete` is false.
std::string saved_version(std::size_t n, bool complete) {
  std::string text = R"({"savedVersionId":2,"reportId":5,"name":"Q","definitionVersion":4,"definition":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += R"({"kind":"chart","id":)" + std::to_string(i) + R"(,"cells":[[1,2],[3,"x"]]})";
  }
  text += R"(],"datasets":[])";
  if (complete) text += R"(,"createdBy":1,"createdAt":"2026-03-31T18:00:00Z")";
  return text + "}";
}

// A member that a required member after it makes worthless is checked, not built: refusing a
// document with a 1.6 MB definition allocates a few hundred bytes whatever the definition's size,
// while the complete document builds it whole.
TEST(SavedVersionAllocation, MissingMemberRefusedWithoutBuildingTheDefinition) {
  const std::string refused = saved_version(40'000, false);
  const std::string complete = saved_version(40'000, true);
  std::string message;
  const std::size_t refusing = peak_of([&] {
    auto read = json::read_json_text<SavedVersionDoc>(refused);
    ASSERT_FALSE(read);
    message = read.error().to_string();
  });
  EXPECT_EQ(message, "missing field `createdBy` at line 1 column " + std::to_string(refused.size()));
  EXPECT_LT(refusing, 4096u) << "refusing allocated " << refusing << " bytes";

  const std::size_t reading = peak_of([&] {
    auto read = json::read_json_text<SavedVersionDoc>(complete);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->definition.if_array()->size(), 40'000u);
  });
  EXPECT_GT(reading, complete.size()) << "the complete document builds its definition";
}

// The declared length, which the checksum does not cover, is believed only as output arrives: a
// frame of 2,000 bytes of payload that declares a terabyte or more reads its payload, having cost
// about what its payload needs.
TEST(FrameAllocation, ALengthDeclaredPastTheContentIsNotAllocated) {
  const std::string payload(2000, 'p');
  auto encoded = encode_frame(FrameKind::Delta, payload);
  ASSERT_TRUE(encoded);
  for (const std::uint64_t declared : {std::uint64_t{1} << 40, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    std::string frame = encoded->bytes;
    for (std::size_t i = 0; i < 8; ++i)
      frame[frame_layout::kLengthOffset + i] = static_cast<char>(declared >> (8 * i));
    const std::size_t decoding = peak_of([&] {
      const auto decoded = decode_frame(FrameKind::Delta, frame);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->size(), payload.size());
    });
    EXPECT_LT(decoding, std::size_t{1} << 16) << declared << " declared cost " << decoding << " bytes";
  }
}

}  // namespace
}  // namespace tabrix::core
