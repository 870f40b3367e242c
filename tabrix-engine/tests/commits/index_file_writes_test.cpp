// Where index files land and what a write reports: the key from the tenant, the dataset (or the
// tenant-level "permissions" folder) and the file's name; the length and checksum of the frame as
// given; a store's failure handed back whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace index_file_writes_test {
namespace {

struct IndexFileWritesTest : ::testing::Test, test::EngineFixture {
  std::expected<std::vector<WrittenIndexFile>, EngineError> write(std::uint64_t tenant, std::uint64_t dataset,
                                                                  std::vector<EncodedIndexToWrite> files) {
    return run(write_encoded_index_files(*engine, tenant, dataset, std::move(files)));
  }
};

// Bytes no name or key could be confused with: longer than both, zero bytes inside, and a checksum
// that is not their CRC-32, so that a recomputed one would show.
EncodedIndexToWrite sample_index_file() {
  std::string frame(300, '\0');
  for (std::size_t i = 0; i < frame.size(); i += 7) frame[i] = static_cast<char>(i);
  return {3, 2, 7, core::EncodedFrame{std::move(frame), 0xDEADBEEFu}};
}

TEST_F(IndexFileWritesTest, TheKeyJoinsTheFolderAndTheNameAndTheAnswerCarriesTheGivenFrame) {
  struct Case {
    std::uint64_t dataset;
    std::string key;
  };
  const Case cases[] = {
      {42, "u7/datasets/42/gen3/index/2/7/postings.bin"},
      {0, "u7/datasets/permissions/gen3/index/2/7/postings.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const EncodedIndexToWrite given = sample_index_file();
    auto written = write(7, c.dataset, {given});
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_EQ(written->size(), 1u);
    const WrittenIndexFile& file = written->front();
    EXPECT_EQ(file.path, "gen3/index/2/7/postings.bin");
    EXPECT_EQ(file.index_generation, 7u);
    EXPECT_EQ(file.checksum, 0xDEADBEEFu);
    EXPECT_EQ(file.bytes, 300u);
    EXPECT_EQ(dataset_subpath(7, c.dataset, file.path), c.key);
    EXPECT_EQ(bytes(c.key), given.frame.bytes);
  }
}

TEST_F(IndexFileWritesTest, AnEmptyFrameIsWrittenAndReportedAsNoBytes) {
  auto written = write(7, 42, {{1, 1, 1, core::EncodedFrame{"", 17}}});
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->front().bytes, 0u);
  EXPECT_EQ(written->front().checksum, 17u);
  EXPECT_EQ(bytes("u7/datasets/42/gen1/index/1/1/postings.bin"), "");
}

TEST_F(IndexFileWritesTest, AFailedWriteGivesTheStoresFailureAndNoFile) {
  const std::string key = "u7/datasets/42/gen3/index/2/7/postings.bin";
  faults->add_hook({"fail index", key, store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  auto failed = write(7, 42, {sample_index_file()});
  ASSERT_FALSE(failed);

  // The same refusal, as the store itself gives it to any other writer of that key.
  faults->add_hook({"fail again", key, store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  auto refused = run(store.create_object(key, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(failed.error().store, refused.error());
  EXPECT_EQ(failed.error().to_string(), "store: " + refused.error().to_string());
  EXPECT_FALSE(bytes(key));
}

}  // namespace
}  // namespace index_file_writes_test
}  // namespace tabrix::engine
