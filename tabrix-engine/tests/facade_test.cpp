// Blocking work and its failures as the caller sees them, and the two notices that announce a
// changed dataset, with and without readable pins.
#include "tabrix-engine/facade.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using core::FrameError;
using core::FrameKind;

class FacadeTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  std::optional<core::EngineEvent> next_event() {
    auto got = receiver.try_recv();
    if (!got || !got->has_value()) return std::nullopt;
    return std::move(**got);
  }
  EngineEventReceiver receiver = subscribe_engine_events(*engine, io.get_executor());
};

TEST_F(FacadeTest, BlockingWorkGivesItsValue) {
  const auto frame = core::encode_frame(FrameKind::Delta, "{}\n").value();
  auto decoded = run(run_blocking(*engine, [bytes = frame.bytes] { return core::decode_frame(FrameKind::Delta, bytes); }));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "{}\n");
}

// Decoding must never hold up the threads that serve requests: the work runs on a pool thread,
// not on the thread that runs the awaiting coroutine.
TEST_F(FacadeTest, BlockingWorkRunsOffTheCallersThread) {
  auto where = [] { return std::expected<std::thread::id, FrameError>(std::this_thread::get_id()); };
  auto ran_on = run(run_blocking(*engine, where));
  ASSERT_TRUE(ran_on);
  EXPECT_NE(*ran_on, std::this_thread::get_id());
}

TEST_F(FacadeTest, CodecFailuresAreCorruptWithTheCodecText) {
  std::string flipped = core::encode_frame(FrameKind::Delta, "{\"a\":1}\n").value().bytes;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x40);
  const struct {
    std::string bytes;
    FrameKind kind;
  } cases[] = {
      {"not a frame at all, long enough", FrameKind::Delta},
      {"TBX1", FrameKind::Delta},
      {flipped, FrameKind::Delta},
      {core::encode_frame(FrameKind::Chunk, "x").value().bytes, FrameKind::Delta},
  };
  for (const auto& c : cases) {
    const FrameError expected = core::decode_frame(c.kind, c.bytes).error();
    auto got = run(run_blocking(*engine, [c] { return core::decode_frame(c.kind, c.bytes); }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EngineError::Kind::Corrupt);
    EXPECT_EQ(got.error().to_string(), "corrupt: " + expected.to_string());
  }
}

TEST_F(FacadeTest, AFaultInTheWorkReachesTheCallerAsItself) {
  auto faulty = [] () -> std::expected<int, FrameError> { throw std::out_of_range("row 9 past the end"); };
  try {
    (void)run(run_blocking(*engine, faulty));
    FAIL() << "the fault was swallowed";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "row 9 past the end");
  }
}

// A result that can be made but not handed back: the pool's own failure, after the work ended.
struct Unmovable {
  Unmovable() = default;  // the test runner needs one to report a result
  explicit Unmovable(std::shared_ptr<std::atomic<int>> moves) : moves_(std::move(moves)) {}
  Unmovable(Unmovable&& other) : moves_(other.moves_) {
    if (moves_ && ++*moves_ > 1) throw std::runtime_error("moved twice");
  }
  Unmovable& operator=(Unmovable&&) = delete;
  std::shared_ptr<std::atomic<int>> moves_;
};

TEST_F(FacadeTest, APoolThatGivesNoResultIsABlockingTaskFailure) {
  auto moves = std::make_shared<std::atomic<int>>(0);
  auto got = run(run_blocking(*engine, [moves] {
    // Built in place, so the one move that run_blocking makes while it holds the work's result is
    // the first: the second, as the pool hands the result over, throws.
    return std::expected<Unmovable, FrameError>(std::in_place, moves);
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EngineError::Kind::Corrupt);
  EXPECT_EQ(got.error().to_string(), "corrupt: blocking task failed: the blocking call failed: moved twice");
}

TEST_F(FacadeTest, CurrentGenerationComesFromThePinsAndTheManifest) {
  put_pins(3, 7, pins(12, 13));
  put_manifest(3, 7, manifest(12, 4));
  EXPECT_EQ(run(dataset_current_generation(*engine, 3, 7)), (CurrentGeneration{4, 12}));
  auto missing = run(dataset_current_generation(*engine, 3, 8));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: dataset 8");
}

TEST_F(FacadeTest, RowAccessNoticesCarryTheCurrentGenerationOrZeros) {
  put_pins(3, 7, pins(12, 13));
  put_manifest(3, 7, manifest(12, 4));
  core::trace::test::CaptureEvents logged;
  run(announce_row_access_changed(*engine, 3, 7));
  run(announce_row_access_changed(*engine, 3, 8));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::RowAccessChanged{3, 7, 4, 12}));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::RowAccessChanged{3, 8, 0, 0}));
  EXPECT_TRUE(logged.events().empty());
}

TEST_F(FacadeTest, ReplacementNoticesReadTheVersionBackFresh) {
  put_pins(3, 7, pins(12, 13));
  ASSERT_TRUE(run(dataset_pins(*engine, 3, 7)));
  put_pins(3, 7, pins(13, 14));  // the cached pins still say 12
  core::trace::test::CaptureEvents logged;
  run(announce_dataset_replaced(*engine, 3, 7, 5));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::DatasetReplaced{3, 7, 5, 13}));
  EXPECT_TRUE(logged.events().empty());

  run(announce_dataset_replaced(*engine, 3, 8, 6));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::DatasetReplaced{3, 8, 6, 0}));
  const auto events = logged.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].message, "reading the version of a replacement back failed");
  ASSERT_EQ(events[0].values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(events[0].values[2]), "not found: dataset 8");
}

// Damaged pins are no reason to keep readers on the old rows: the notice still goes out, and the
// warning names the dataset and what the read said.
TEST_F(FacadeTest, ReplacementNoticesOfUnreadablePinsGoOutWithVersionZeroAfterOneWarning) {
  ASSERT_TRUE(run(store.put_object(dataset_pins_path(3, 9), "{\"current\":")));
  core::trace::test::CaptureEvents logged;
  run(announce_dataset_replaced(*engine, 3, 9, 6));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::DatasetReplaced{3, 9, 6, 0}));
  EXPECT_EQ(next_event(), std::nullopt);
  const auto events = logged.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_engine");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(events[0].values.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[0]), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[1]), 9u);
  EXPECT_TRUE(std::get<std::string>(events[0].values[2]).starts_with("store: corrupt json at u3/datasets/9/pins.json"))
      << std::get<std::string>(events[0].values[2]);
}

// The notice's numbers come from the manifest the pins name; a manifest that is missing is an
// error of the read, passed on as it is, and the notice goes out with zeros.
TEST_F(FacadeTest, ACurrentManifestThatIsMissingFailsTheReadAndZeroesTheNotice) {
  put_pins(3, 7, pins(12, 13));
  const auto missing = run(dataset_current_generation(*engine, 3, 7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Corrupt) << missing.error().to_string();
  run(announce_row_access_changed(*engine, 3, 7));
  EXPECT_EQ(next_event(), core::EngineEvent(core::events::RowAccessChanged{3, 7, 0, 0}));
}

}  // namespace
}  // namespace tabrix::engine
