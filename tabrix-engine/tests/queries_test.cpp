// Saved and replay query documents in the store: where they live, what a load gives for a stored,
// a missing and an unreadable document, and that a write replaces and a delete removes.
#include "tabrix-engine/queries.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::engine {
namespace {

// Pins the exact JSON text and paths of query documents by driving the write, load and delete
// calls against the fixture's store. The first test compares raw bytes as well as loaded values,
// so an encoder and decoder that change together still fail. The second plants malformed text
// through put_text, going around the write functions, and compares whole error messages, column
// numbers included.
class QueryDocumentsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  static core::SavedQueryDoc saved() {
    // The id, owner, version and updater all differ (12, 3, 2, 4), so a swap between them shows in
    // the expected JSON.
    return {12, "Open orders", core::SavedQueryFolder::Shared, 3, "SELECT 1", 2, core::test::utc(2024, 5, 1, 8),
            core::test::utc(2024, 5, 2, 9), 4};
  }
  static core::ReplayQueryDoc replay() {
    // The absent folder is left out of the expected JSON altogether, not written as null.
    return {5, "Top", std::nullopt, 3, {{"@n", "NUMBER", "10"}}, "SELECT @n", 1, core::test::utc(2024, 5, 1, 8),
            core::test::utc(2024, 5, 1, 8), 3, false};
  }
  void put_text(const std::string& path, const std::string& text) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(run(store.put_object(path, text)));
  }
};

TEST_F(QueryDocumentsTest, WrittenWholeAtTheirPathsAndLoadedBack) {
  EXPECT_EQ(saved_query_path(7, 12), "u7/saved-queries/12.json");
  EXPECT_EQ(replay_query_path(7, 5), "u7/replays/5.json");
  ASSERT_TRUE(run(write_saved_query(store, 7, saved())));
  ASSERT_TRUE(run(write_replay_query(store, 7, replay())));
  EXPECT_EQ(bytes("u7/saved-queries/12.json"),
            R"({"savedQueryId":12,"name":"Open orders","folder":"shared","ownerUserId":3,"text":"SELECT 1",)"
            R"("version":2,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-02T09:00:00Z","updatedBy":4})");
  EXPECT_EQ(bytes("u7/replays/5.json"),
            R"({"replayQueryId":5,"name":"Top","ownerUserId":3,"params":[{"name":"@n","type":"NUMBER","default":"10"}],)"
            R"("text":"SELECT @n","version":1,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z",)"
            R"("updatedBy":3,"readOnly":false})");
  EXPECT_EQ(run(load_saved_query(store, 7, 12)), saved());
  EXPECT_EQ(run(load_replay_query(store, 7, 5)), replay());

  // A write replaces the document whole; a delete removes it, and removes nothing twice.
  core::SavedQueryDoc next = saved();
  // The id stays 12, so this write lands on the same path as the first.
  next.version = 3;
  next.text = "SELECT 2";
  ASSERT_TRUE(run(write_saved_query(store, 7, next)));
  EXPECT_EQ(run(load_saved_query(store, 7, 12)), next);
  ASSERT_TRUE(run(delete_saved_query(store, 7, 12)));
  // Deleting a document that is already gone still counts as success.
  ASSERT_TRUE(run(delete_saved_query(store, 7, 12)));
  ASSERT_TRUE(run(delete_replay_query(store, 7, 5)));
  EXPECT_EQ(bytes("u7/saved-queries/12.json"), std::nullopt);
  EXPECT_EQ(bytes("u7/replays/5.json"), std::nullopt);
}

TEST_F(QueryDocumentsTest, MissingAndUnreadableDocuments) {
  // Only for ids whose load fails: error() must not be called on a result that holds a document.
  const auto saved_error = [&](std::uint64_t id) { return run(load_saved_query(store, 7, id)).error().to_string(); };
  const auto replay_error = [&](std::uint64_t id) { return run(load_replay_query(store, 7, id)).error().to_string(); };
  const std::string saved_text = store::encode_json(saved());
  // The encoded document is 188 characters long, so after the space the stray brace sits at column
  // 190.
  put_text("u7/saved-queries/1.json", saved_text + " {}");
  // Other fields are missing too, but the bad folder value is met first, and its closing quote is
  // column 33. Variant names are case-sensitive.
  put_text("u7/saved-queries/2.json", R"({"savedQueryId":2,"folder":"Mine"})");
  // Cutting before the last field leaves 173 characters; the added brace is column 174, where the
  // missing field is noticed.
  put_text("u7/saved-queries/3.json", saved_text.substr(0, saved_text.find(R"(,"updatedBy")")) + "}");
  // A null list is refused, not read as empty; the null ends at column 32.
  put_text("u7/replays/1.json", R"({"replayQueryId":1,"params":null})");
  const struct {
    std::string error;
    std::string expected;
  } cases[] = {
      {saved_error(9), EngineError::not_found("saved query 9").to_string()},
      {replay_error(9), EngineError::not_found("replay query 9").to_string()},
      {saved_error(1), "store: corrupt json at u7/saved-queries/1.json: trailing characters at line 1 column 190"},
      {saved_error(2),
       "store: corrupt json at u7/saved-queries/2.json: unknown variant `Mine`, expected `mine` or `shared` at line "
       "1 column 33"},
      {saved_error(3), "store: corrupt json at u7/saved-queries/3.json: missing field `updatedBy` at line 1 column 174"},
      {replay_error(1),
       "store: corrupt json at u7/replays/1.json: invalid type: null, expected a sequence at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
  // Nothing repairs what does not read.
  EXPECT_EQ(bytes("u7/saved-queries/2.json"), R"({"savedQueryId":2,"folder":"Mine"})");
}

}  // namespace
}  // namespace tabrix::engine
