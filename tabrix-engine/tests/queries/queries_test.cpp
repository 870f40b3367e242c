// Saved and replay query documents in the store: where they live, what a load gives for a stored,
// a missing and an unreadable document, and that a write replaces and a delete removes.
#include "tabrix-engine/queries/queries.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::engine {
namespace {

// Checks how saved and replay queries are stored, saved, looked up, deleted and passed to a new
// owner. A query lives in two places, its own JSON document and a summary in the workspace's
// catalog, so the tests compare both after a call and set them at odds on purpose: listed without
// a document, stored but unlisted, or holding text that does not parse. This fixture starts
// without a catalog and suits the plain document functions. The next one fills workspace 7 with
// known queries, and the last adds a listener for catalog notices. Races are staged through a hook
// that writes to the store just after a watched path is read.
class QueryDocumentsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Owner 3 and last saver 4 differ, as do the two timestamps, so a mix-up of neighbouring fields
  // of the same type shows in the comparison. The values are positional and must follow the
  // struct's field order.
  static core::SavedQueryDoc saved() {
    return {12, "Open orders", core::SavedQueryFolder::Shared, 3, "SELECT 1", 2, core::test::utc(2024, 5, 1, 8),
            core::test::utc(2024, 5, 2, 9), 4};
  }
  // The folder is left unset, which lets the byte comparison below show that an absent folder
  // writes no key at all rather than a null.
  static core::ReplayQueryDoc replay() {
    return {5, "Top", std::nullopt, 3, {{"@n", "NUMBER", "10"}}, "SELECT @n", 1, core::test::utc(2024, 5, 1, 8),
            core::test::utc(2024, 5, 1, 8), 3, false};
  }
  // Stores the text as it is, without the encoder, which is how a test plants a document that
  // cannot be decoded. A failed ASSERT here leaves only this helper; the calling test goes on.
  void put_text(const std::string& path, const std::string& text) {
    ASSERT_TRUE(run(store.put_object(path, text)));
  }
};

TEST_F(QueryDocumentsTest, WrittenWholeAtTheirPathsAndLoadedBack) {
  EXPECT_EQ(saved_query_path(7, 12), "u7/saved-queries/12.json");
  EXPECT_EQ(replay_query_path(7, 5), "u7/replays/5.json");
  ASSERT_TRUE(run(write_saved_query(store, 7, saved())));
  ASSERT_TRUE(run(write_replay_query(store, 7, replay())));
  // The whole text is compared, so key spelling, key order, the lower-case folder name and the
  // timestamp format are all fixed here. A change to any of them alters the format of stored
  // documents, even if a write followed by a load still gives an equal value.
  EXPECT_EQ(bytes("u7/saved-queries/12.json"),
            R"({"savedQueryId":12,"name":"Open orders","folder":"shared","ownerUserId":3,"text":"SELECT 1",)"
            R"("version":2,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-02T09:00:00Z","updatedBy":4})");
  EXPECT_EQ(bytes("u7/replays/5.json"),
            R"({"replayQueryId":5,"name":"Top","ownerUserId":3,"params":[{"name":"@n","type":"NUMBER","default":"10"}],)"
            R"("text":"SELECT @n","version":1,"createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z",)"
            R"("updatedBy":3,"readOnly":false})");
  // Comparing the result with a plain document holds only when the load succeeded and the values
  // match, so no separate success check is needed.
  EXPECT_EQ(run(load_saved_query(store, 7, 12)), saved());
  EXPECT_EQ(run(load_replay_query(store, 7, 5)), replay());

  // A write replaces the document whole; a delete removes it, and removes nothing twice.
  core::SavedQueryDoc next = saved();
  next.version = 3;
  next.text = "SELECT 2";
  ASSERT_TRUE(run(write_saved_query(store, 7, next)));
  EXPECT_EQ(run(load_saved_query(store, 7, 12)), next);
  ASSERT_TRUE(run(delete_saved_query(store, 7, 12)));
  // The second delete has to succeed although the document is already gone: deleting is
  // idempotent, and a repeated call is no error.
  ASSERT_TRUE(run(delete_saved_query(store, 7, 12)));
  ASSERT_TRUE(run(delete_replay_query(store, 7, 5)));
  EXPECT_EQ(bytes("u7/saved-queries/12.json"), std::nullopt);
  EXPECT_EQ(bytes("u7/replays/5.json"), std::nullopt);
}

TEST_F(QueryDocumentsTest, MissingAndUnreadableDocuments) {
  // Both lambdas read error() without looking at the result first, which is valid only when the
  // load fails. Use them just for ids whose document is missing or unreadable.
  const auto saved_error = [&](std::uint64_t id) { return run(load_saved_query(store, 7, id)).error().to_string(); };
  const auto replay_error = [&](std::uint64_t id) { return run(load_replay_query(store, 7, id)).error().to_string(); };
  const std::string saved_text = store::encode_json(saved());
  // The encoded document is 188 characters long. With the added space at 189, the second value's
  // opening brace stands at column 190, the position the expected error names.
  put_text("u7/saved-queries/1.json", saved_text + " {}");
  // Folder names are matched with their case, so the capital M is refused. The error comes at
  // column 33, the closing quote of the value, before the decoder gets to complain about the
  // fields that are absent.
  put_text("u7/saved-queries/2.json", R"({"savedQueryId":2,"folder":"Mine"})");
  // Cutting in front of the last field leaves 173 characters and the new brace is the 174th. A
  // missing field can be reported only once the object closes, hence column 174.
  put_text("u7/saved-queries/3.json", saved_text.substr(0, saved_text.find(R"(,"updatedBy")")) + "}");
  // A null is not taken for an empty parameter list. The error points at column 32, the last
  // letter of the null.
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

using core::AccountRole;
using core::SavedQueryFolder;

// A workspace whose catalog lists four saved queries, of which 3 has no document, and two replay
// queries.
class SaveSavedQueryTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Documents go in directly through the store, not through the save functions under test. The
  // checks are EXPECT because the ASSERT macros return from the function, which a constructor does
  // not allow.
  SaveSavedQueryTest() {
    core::Catalog catalog;
    // The next id is well above the listed 1 to 4, so 8 can stand for an id that was never listed
    // and 9 is what the first new query must get. The replay counter keeps its default, and the
    // first replay query created below gets id 1 although 5 and 6 are taken.
    catalog.next_saved_query_id = 9;
    for (const core::SavedQueryDoc& doc : {stored_doc(1, "Sales", SavedQueryFolder::Shared, kAnn),
                                           stored_doc(2, "Mine", SavedQueryFolder::Mine, kBob),
                                           stored_doc(3, "Open", SavedQueryFolder::Mine, kAnn),
                                           stored_doc(4, "Costs", SavedQueryFolder::Shared, kBob)}) {
      catalog.saved_queries.insert_or_assign(doc.saved_query_id, core::saved_query_summary(doc));
      // Query 3 gets its summary but no document. Later tests use it for a save that finds
      // nothing, a name that is still taken, and a delete or hand-over that must work all the
      // same.
      if (doc.saved_query_id != 3) {
        EXPECT_TRUE(run(write_saved_query(store, 7, doc)));
      }
    }
    for (const core::ReplayQueryDoc& doc : {replay_doc(5, kBob), replay_doc(6, kAnn)}) {
      catalog.replay_queries.insert_or_assign(
          doc.replay_query_id, core::ReplayQuerySummary{doc.replay_query_id, doc.name, doc.folder, doc.owner_user_id,
                                                        doc.updated_at, doc.read_only});
      EXPECT_TRUE(run(write_replay_query(store, 7, doc)));
    }
    EXPECT_TRUE(run(store::put_json(store, catalog_path(7), catalog)));
    clock->advance(std::chrono::hours(1));
  }
  static constexpr std::uint64_t kAnn = 30;
  static constexpr std::uint64_t kBob = 31;
  // Version 4 here is tied to the default edited_from of save() and error() below: a save of a
  // stored query that names no version counts as made from the current one. Change both together.
  // The owner is also the last saver, so a save by someone else is visible in that field.
  static core::SavedQueryDoc stored_doc(std::uint64_t id, std::string name, SavedQueryFolder folder,
                                        std::uint64_t owner) {
    return {id, std::move(name), folder, owner, "SELECT " + std::to_string(id), 4, core::test::utc(2024, 5, 1),
            core::test::utc(2024, 5, 2), owner};
  }
  // Starts at version 2 with user 40 as last saver, who is neither of the two owners. An
  // alteration must therefore give version 3, and a hand-over must leave the 40 in place.
  static core::ReplayQueryDoc replay_doc(std::uint64_t id, std::uint64_t owner) {
    return {id, "R" + std::to_string(id), "F", owner, {}, "SELECT 1", 2, core::test::utc(2024, 5, 1),
            core::test::utc(2024, 5, 3), 40, true};
  }
  // Id 0 asks for a new query; another id saves over that query. The saver is passed apart from
  // the edit, since the owner of an existing query does not change with who saves it.
  std::expected<core::SavedQueryDoc, SavedQueryRefusal> save(std::uint64_t id, std::string name,
                                                              SavedQueryFolder folder, std::uint64_t saver,
                                                              std::uint64_t edited_from = 4, std::string text = "SELECT 9") {
    return run(save_saved_query(*engine, 7, SavedQueryEdit{id, std::move(name), folder, std::move(text), edited_from},
                                saver));
  }
  // Gives the refusal as text, or "saved" if the save went through, so a case that wrongly
  // succeeds shows up as a plain mismatch in a table instead of reading an error that is not
  // there.
  std::string error(std::uint64_t id, std::string name, SavedQueryFolder folder, std::uint64_t saver,
                    std::uint64_t edited_from = 4, std::string text = "SELECT 9") {
    auto saved = save(id, std::move(name), folder, saver, edited_from, std::move(text));
    return saved ? "saved" : saved.error().error.to_string();
  }
  // Reads the stored catalog anew on each call, so a test sees what was really written. value()
  // throws if the read failed.
  core::Catalog catalog() { return run(store::get_json<core::Catalog>(store, catalog_path(7))).value()->document; }
  /// `count` characters of two bytes each.
  static std::string accented(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
    return text;
  }
};

// The saves run while the table is being built, one after another on the same workspace, and the
// loop afterwards only compares texts. Query 8 with an empty name shows that the name is checked
// before the document is looked up. Ann's new "open" clashes with query 3, which has no document,
// so taken names come from the catalog. The clash message quotes the stored spelling: " sALES " is
// refused because of 'Sales'.
TEST_F(SaveSavedQueryTest, RefusalsComeInOrderAndWriteNothing) {
  const auto shared = SavedQueryFolder::Shared;
  const auto mine = SavedQueryFolder::Mine;
  const std::string before = bytes("u7/catalog.json").value();
  // Who may save is the caller's question: the engine saves over anyone's query as anyone.
  const struct {
    std::string what;
    std::string error;
    std::string expected;
  } cases[] = {
      {"a blank name", error(0, " \t", mine, kAnn), "invalid: a saved query needs a name"},
      {"a bracket", error(0, "a[b", mine, kAnn), "invalid: a saved query's name cannot contain [ or ]"},
      {"a name too long", error(0, std::string(129, 'n'), mine, kAnn),
       "invalid: a saved query's name is at most 128 characters"},
      {"a text too long", error(0, "T", mine, kAnn, 0, std::string(200001, 'q')),
       "invalid: the query text is over 200000 characters"},
      {"a text too long in characters", error(0, "T", mine, kAnn, 0, accented(200001)),
       "invalid: the query text is over 200000 characters"},
      {"the name before the document", error(8, "", mine, kAnn), "invalid: a saved query needs a name"},
      {"no document", error(8, "X", mine, kAnn), "not found: saved query 8"},
      {"a listed query whose document is gone", error(3, "Open", mine, kAnn), "not found: saved query 3"},
      {"an older version", error(1, "Sales", shared, kAnn, 3), "version conflict: someone saved this query since you opened it"},
      {"no version opened", error(1, "Sales", shared, kAnn, 0), "version conflict: someone saved this query since you opened it"},
      {"a shared name of another owner, named as stored", error(0, " sALES ", shared, 41),
       "invalid: there is already a saved query named 'Sales' in that folder"},
      {"a name of the same owner in mine", error(0, "open", mine, kAnn),
       "invalid: there is already a saved query named 'Open' in that folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
  // Equal bytes also mean that the id counter still stands at 9: a save refused by these checks
  // uses up no id.
  EXPECT_EQ(bytes("u7/catalog.json"), before);
  EXPECT_EQ(run(load_saved_query(store, 7, 1)), stored_doc(1, "Sales", shared, kAnn));
  // 9 is the id a new query would have received, so a document written too early by one of the
  // refused new saves would be found here.
  EXPECT_EQ(bytes("u7/saved-queries/9.json"), std::nullopt);
}

TEST_F(SaveSavedQueryTest, NewAndExistingSavesAndTheVersionCheck) {
  // The test clock moves only when advanced, so the time taken here is exactly the creation and
  // update time the save must store.
  const auto at = utc_now(*engine);
  // New: the catalog's next id, version 1, the saver owning it; another owner's name in mine is
  // free, and the text's limit counts characters, not bytes.
  auto created = save(0, "  open  ", SavedQueryFolder::Mine, kBob, 0, accented(200000));
  ASSERT_TRUE(created) << created.error().error.to_string();
  EXPECT_EQ(*created, (core::SavedQueryDoc{9, "open", SavedQueryFolder::Mine, kBob, accented(200000), 1, at, at, kBob}));
  EXPECT_EQ(run(load_saved_query(store, 7, 9)), *created);
  EXPECT_EQ(catalog().next_saved_query_id, 10U);
  EXPECT_EQ(catalog().saved_queries.find(9)->second, core::saved_query_summary(*created));

  // Someone else saves over a shared query: owner and creation kept, version one more.
  clock->advance(std::chrono::minutes(5));
  const auto later = utc_now(*engine);
  // The default edited_from of 4 matches the stored version, so the save passes and stores version
  // 5. User 40 becomes the last saver while Ann remains the owner.
  auto over = save(1, "Sales 2", SavedQueryFolder::Shared, 40);
  ASSERT_TRUE(over) << over.error().error.to_string();
  const core::SavedQueryDoc expected{1, "Sales 2", SavedQueryFolder::Shared, kAnn, "SELECT 9", 5,
                                     core::test::utc(2024, 5, 1), later, 40};
  EXPECT_EQ(*over, expected);
  EXPECT_EQ(run(load_saved_query(store, 7, 1)), expected);
  EXPECT_EQ(catalog().next_saved_query_id, 10U);
  EXPECT_EQ(catalog().saved_queries.find(1)->second, core::saved_query_summary(expected));

  // The same opened version again: refused with what the first save stored.
  auto again = save(1, "Sales 3", SavedQueryFolder::Shared, kAnn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.kind, EngineError::Kind::VersionConflict);
  EXPECT_EQ(again.error().current, expected);
  // A query may move; its own name does not clash with itself.
  auto moved = save(1, "SALES 2", SavedQueryFolder::Mine, kAnn, 5);
  ASSERT_TRUE(moved) << moved.error().error.to_string();
  EXPECT_EQ(moved->folder, SavedQueryFolder::Mine);
  EXPECT_EQ(moved->version, 6U);
  // In "mine" a name is checked among the stored owner's queries, whoever saves: Bob's "open".
  EXPECT_EQ(error(2, "OPEN", SavedQueryFolder::Mine, 40),
            "invalid: there is already a saved query named 'open' in that folder");
}

TEST_F(SaveSavedQueryTest, OfTwoSavesFromOneVersionTheLaterWriteLosesWithWhatTheOtherStored) {
  // Another save of query 1 from version 4 writes between this save's read and its write.
  core::SavedQueryDoc rival = stored_doc(1, "Sales by region", SavedQueryFolder::Shared, kAnn);
  // The rival's version is 5, the same number this save would have written, so the version alone
  // could not tell which one was kept. The name and the last saver do.
  rival.version = 5;
  rival.updated_by = 40;
  racing->watched = "u7/saved-queries/1.json";
  racing->races = 1;
  // The hook writes through the inner store, beneath the wrapper the engine uses, and overwrites
  // without a condition. It fires once, right after the engine has read version 4.
  racing->after_read = [&rival](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.put(store::ObjectPath::parse("u7/saved-queries/1.json").value(), store::encode_json(rival),
                          store::PutMode::overwrite()));
  };
  const core::Catalog before = catalog();
  // The version check on the first read passes, because 4 is what was stored then. The refusal can
  // come only from the write noticing that the document has changed since, and the error must
  // carry the rival's document, which that first read could not have seen.
  auto lost = save(1, "Sales 2", SavedQueryFolder::Shared, kAnn);
  EXPECT_EQ(racing->races, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().error.to_string(), "version conflict: someone saved this query since you opened it");
  EXPECT_EQ(lost.error().current, rival);
  EXPECT_EQ(bytes("u7/saved-queries/1.json"), store::encode_json(rival));
  // Only the listed saved queries are compared, not the catalog's bytes, so this does not promise
  // that the rest of the catalog was left alone.
  EXPECT_EQ(catalog().saved_queries, before.saved_queries) << "the loser lists nothing";

  // A new query never takes, nor shows, a document it finds at its id: the id is spent and the
  // next save takes the one after.
  const core::SavedQueryDoc left = stored_doc(9, "Left over", SavedQueryFolder::Mine, kBob);
  ASSERT_TRUE(run(write_saved_query(store, 7, left)));
  auto refused = save(0, "New", SavedQueryFolder::Mine, kAnn, 0);
  ASSERT_FALSE(refused);
  // The refusal is a store error and not a version conflict: a new query was opened from no
  // version, so there is nothing for the user to compare and current stays empty.
  EXPECT_EQ(refused.error().error.kind, EngineError::Kind::Store);
  ASSERT_TRUE(refused.error().error.store);
  EXPECT_TRUE(refused.error().error.store->is_already_exists());
  EXPECT_EQ(refused.error().current, std::nullopt);
  EXPECT_EQ(run(load_saved_query(store, 7, 9)), left);
  auto created = save(0, "New", SavedQueryFolder::Mine, kAnn, 0);
  ASSERT_TRUE(created) << created.error().error.to_string();
  // The refused save moved the counter from 9 to 10 and this one moves it to 11. Had the id been
  // given back, each new save would meet the same leftover document again.
  EXPECT_EQ(created->saved_query_id, 10U);
  EXPECT_EQ(catalog().next_saved_query_id, 11U);
  EXPECT_EQ(catalog().saved_queries.count(9), 0U);
}

// Scripts save replay queries under stricter rules than the saved-query editor: the actor's role,
// Ask mode and ownership are checked by the engine itself. As above, the calls run while the table
// is built, and the catalog must come out byte for byte the same.
TEST_F(SaveSavedQueryTest, ReplayQueriesFromScripts) {
  const QueryActor ann{kAnn, AccountRole::Editor};
  const QueryActor admin{40, AccountRole::Owner};
  const auto statement = [](std::optional<std::string> folder, std::string name, bool or_alter,
                            std::string text = "SELECT 1") {
    return ReplayQueryStatement{std::move(folder), std::move(name), {{"@n", "NUMBER", "10"}}, std::move(text), true, or_alter};
  };
  // Hides the fixture's error() within this test. The last argument turns on Ask mode, which
  // refuses even an actor with the Owner role.
  const auto error = [&](ReplayQueryStatement st, QueryActor actor, bool ask = false) {
    auto r = run(save_replay_query(*engine, 7, std::move(st), actor, ask));
    return r ? "saved" : r.error().to_string();
  };
  const std::string before = bytes("u7/catalog.json").value();
  const struct {
    std::string what;
    std::string result;
    std::string expected;
  } cases[] = {
      {"Ask mode", error(statement("F", "X", false), admin, true), "invalid: Ask doesn't allow this: saving replay queries"},
      {"a viewer", error(statement("F", "X", false), QueryActor{kAnn, AccountRole::Viewer}),
       "invalid: Viewers can't use the Query Workbench for saving replay queries"},
      {"a blank name", error(statement("F", " ", false), ann), "invalid: a replay query needs a name"},
      {"a long text", error(statement("F", "X", false, std::string(200001, 'q')), ann),
       "invalid: the query text is over 200000 characters"},
      {"a dotted folder", error(statement("a.b", "X", false), ann),
       "invalid: A folder name can't contain a dot or square brackets: 'a.b'"},
      {"a long folder", error(statement(std::string(65, 'f'), "X", false), ann),
       "invalid: A folder name can be 64 characters at most"},
      {"an existing name", error(statement("f", "r5", false), ann),
       "invalid: there is already a replay query named f.[r5]. Use CREATE OR ALTER REPLAY"},
      {"another's, altered", error(statement("F", "R5", true), ann),
       "invalid: Only the owner of [R5] and workspace admins can change it"},
  };
  // Folder and name are matched without regard to case, so "f" and "r5" meet the stored R5 in F.
  // Unlike the clash of saved queries, this message repeats the script's own spelling. Asking to
  // alter gets past the name clash but not past the owner check, so Ann is still refused for Bob's
  // query.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(bytes("u7/catalog.json"), before);

  const auto at = utc_now(*engine);
  // The name is trimmed to "Top" and no folder is stored. In the clash message further down, a
  // query without a folder is therefore shown as [TOP] alone, with no folder in front.
  auto created = run(save_replay_query(*engine, 7, statement(std::nullopt, " Top ", false), ann, false));
  ASSERT_TRUE(created) << created.error().to_string();
  const core::ReplayQueryDoc expected{1, "Top", std::nullopt, kAnn, {{"@n", "NUMBER", "10"}}, "SELECT 1", 1, at, at, kAnn, true};
  EXPECT_EQ(*created, expected);
  EXPECT_EQ(run(load_replay_query(store, 7, 1)), expected);
  EXPECT_EQ(catalog().next_replay_query_id, 2U);
  EXPECT_EQ(catalog().replay_queries.find(1)->second,
            (core::ReplayQuerySummary{1, "Top", std::nullopt, kAnn, at, true}));
  EXPECT_EQ(error(statement(std::nullopt, "TOP", false), ann),
            "invalid: there is already a replay query named [TOP]. Use CREATE OR ALTER REPLAY");

  // An admin alters Bob's: owner, id and creation kept, version one more.
  clock->advance(std::chrono::minutes(1));
  const auto later = utc_now(*engine);
  // The existing R5 is found by folder and name, since a statement carries no id. Version 2
  // becomes 3, user 40 is noted as last saver, and the replay counter stays at 2 because no id was
  // handed out.
  auto altered = run(save_replay_query(*engine, 7, statement("F", "R5", true, "SELECT 2"), admin, false));
  ASSERT_TRUE(altered) << altered.error().to_string();
  EXPECT_EQ(*altered, (core::ReplayQueryDoc{5, "R5", "F", kBob, {{"@n", "NUMBER", "10"}}, "SELECT 2", 3,
                                            core::test::utc(2024, 5, 1), later, 40, true}));
  EXPECT_EQ(catalog().next_replay_query_id, 2U);
}

// Listed 2 (no document), 5, 6 and 9; 11 has a document the catalog does not list.
TEST_F(SaveSavedQueryTest, TheCatalogsReplayQueriesAreReadInIdOrderAndMissingOnesLeftOut) {
  core::Catalog listed = catalog();
  // The summaries are added as 9 and then 2, so the ascending result cannot come from the order of
  // insertion. Only 9 gets a document afterwards.
  for (const core::ReplayQueryDoc& doc : {replay_doc(9, kAnn), replay_doc(2, kAnn)}) {
    listed.replay_queries.insert_or_assign(
        doc.replay_query_id, core::ReplayQuerySummary{doc.replay_query_id, doc.name, doc.folder, doc.owner_user_id,
                                                      doc.updated_at, doc.read_only});
  }
  ASSERT_TRUE(run(store::put_json(store, catalog_path(7), listed)));
  ASSERT_TRUE(run(write_replay_query(store, 7, replay_doc(9, kAnn))));
  ASSERT_TRUE(run(write_replay_query(store, 7, replay_doc(11, kBob))));
  const std::vector<core::ReplayQueryDoc> expected = {replay_doc(5, kBob), replay_doc(6, kAnn), replay_doc(9, kAnn)};
  EXPECT_EQ(run(list_replay_queries(*engine, 7)), expected);
  EXPECT_EQ(run(list_replay_queries(*engine, 8)), std::vector<core::ReplayQueryDoc>{});  // no catalog

  // A document that is gone is skipped, but one that cannot be read fails the whole list and names
  // its path, so damage is not mistaken for a deleted query.
  ASSERT_TRUE(run(store.put_object(replay_query_path(7, 6), "{")));
  auto damaged = run(list_replay_queries(*engine, 7));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("store: corrupt json at u7/replays/6.json"))
      << damaged.error().to_string();
  // A missing catalog gives an empty list, while an unreadable one is an error.
  ASSERT_TRUE(run(store.put_object(catalog_path(7), "[")));
  EXPECT_EQ(run(list_replay_queries(*engine, 7)).error().kind, EngineError::Kind::Store);
}

// Found by folder and name, ASCII case folded and nothing else; the lowest id wins, and a listed
// replay query whose document is gone is no replay query.
TEST_F(QueryDocumentsTest, AReplayQueryFoundByFolderAndName) {
  core::Catalog catalog;
  // Lists a replay query in workspace 9 and decides by `stored` what lies at its path: nullptr
  // writes the proper document, an empty string writes nothing, and other text is stored as it is.
  auto add = [&](std::uint64_t id, std::string name, std::optional<std::string> folder, const char* stored) {
    core::ReplayQueryDoc doc = replay();
    doc.replay_query_id = id;
    doc.name = std::move(name);
    doc.folder = std::move(folder);
    catalog.replay_queries.insert_or_assign(id, core::ReplayQuerySummary{id, doc.name, doc.folder, doc.owner_user_id,
                                                                          doc.updated_at, doc.read_only});
    if (stored == nullptr) {
      ASSERT_TRUE(run(write_replay_query(store, 9, doc)));
    } else if (*stored != '\0') {
      put_text(replay_query_path(9, id), stored);
    }
  };
  // 6 is added before 5, and both match "top" in "team" once case is folded. The expected answer
  // of 5 thus follows from the id, not from the order of adding.
  add(6, "top", "team", nullptr);
  add(5, "TOP", "Team", nullptr);
  add(4, "Top", std::nullopt, nullptr);
  add(3, "\xC3\x84rger", "Team", nullptr);  // Ärger
  add(7, "Gone", std::nullopt, "");          // listed, no document
  add(8, "Empty", "", nullptr);
  // The broken document is listed throughout the cases below, and each of them must still succeed.
  // A damaged replay query may spoil only the search for its own name.
  add(10, "Broken", std::nullopt, "{");
  ASSERT_TRUE(run(store::put_json(store, catalog_path(9), catalog)));

  struct Case {
    std::optional<std::string> folder;
    std::string name;
    std::optional<std::uint64_t> found;
  };
  const std::vector<Case> cases = {
      {"Team", "top", 5},  // 6 matches too, but 5 is the lower id
      {"TEAM", "Top", 5},
      {std::nullopt, "top", 4},
      {"team", "\xC3\x84RGER", 3},
      {"Team", "\xC3\xA4rger", std::nullopt},  // ärger: only ASCII letters fold
      {std::nullopt, "\xC3\x84rger", std::nullopt},  // stored in a folder
      {"Team", "Top ", std::nullopt},
      {std::nullopt, "Gone", std::nullopt},
      {std::nullopt, "Empty", std::nullopt},
      {"", "Empty", 8},
      {"", "Top", std::nullopt},  // an empty folder is a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("<none>") + " / " + c.name);
    auto got = run(find_replay_by_name(*engine, 9, c.folder, c.name));
    ASSERT_TRUE(got) << got.error().to_string();
    // The outer result says whether the search worked, the inner optional whether it found
    // something. Finding nothing is a success with an empty value.
    EXPECT_EQ(*got ? std::optional<std::uint64_t>((*got)->replay_query_id) : std::nullopt, c.found);
    if (*got) {
      EXPECT_EQ(**got, run(load_replay_query(store, 9, *c.found)).value());
    }
  }

  // The name matches the listed "Broken", so its document is read and the error is passed on. A
  // document that is gone gives no result instead, as "Gone" does above.
  auto broken = run(find_replay_by_name(*engine, 9, std::nullopt, "broken"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("store: corrupt json at u9/replays/10.json"))
      << broken.error().to_string();
  EXPECT_EQ(run(find_replay_by_name(*engine, 8, std::nullopt, "Top")), std::nullopt);  // no catalog
  put_text(catalog_path(9), "[");
  EXPECT_EQ(run(find_replay_by_name(*engine, 9, std::nullopt, "Top")).error().kind, EngineError::Kind::Store);
}

// The rows run in the order written and share one workspace, so the refused tries on queries 1, 2
// and 5 must stay ahead of the rows that delete them. Ownership counts, not role: Bob may delete
// his own query as a Viewer, a Manager may not delete another's shared one, and an Admin may not
// touch another's private one. An unlisted id is "not found" whoever asks.
TEST_F(SaveSavedQueryTest, DeletesTakeTheSummaryOutFirstAndOnlyForThoseWhoMay) {
  const QueryActor ann{kAnn, AccountRole::Editor};
  const QueryActor bob{kBob, AccountRole::Viewer};
  const QueryActor admin{40, AccountRole::Admin};
  const QueryActor editor{41, AccountRole::Manager};
  const auto saved = [&](std::uint64_t id, QueryActor actor) {
    auto r = run(remove_saved_query(*engine, 7, id, actor));
    return r ? "deleted" : r.error().to_string();
  };
  const auto replay = [&](std::uint64_t id, QueryActor actor) {
    auto r = run(remove_replay_query(*engine, 7, id, actor));
    return r ? "deleted" : r.error().to_string();
  };
  const std::string saved_forbidden =
      "forbidden: only the owner (and workspace admins, for a shared query) can delete it";
  const std::string replay_forbidden = "forbidden: only the replay query's owner and workspace admins can delete it";
  const struct {
    std::string what;
    std::string result;
    std::string expected;
  } cases[] = {
      {"an admin, another's query in mine", saved(2, admin), saved_forbidden},
      {"a manager, another's shared query", saved(1, editor), saved_forbidden},
      {"unlisted", saved(8, ann), "not found: saved query 8"},
      {"a manager, another's replay query", replay(5, editor), replay_forbidden},
      {"unlisted replay", replay(9, admin), "not found: replay query 9"},
      {"an admin, a shared query", saved(1, admin), "deleted"},
      {"the owner in mine", saved(2, bob), "deleted"},
      {"the owner, a listed query without its document", saved(3, ann), "deleted"},
      {"an admin, a replay query", replay(5, admin), "deleted"},
      {"the owner, a replay query", replay(6, ann), "deleted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  const core::Catalog left = catalog();
  // Query 4 is the one saved query no row tried to delete. Query 3 leaves the list although it had
  // no document to remove.
  EXPECT_EQ(left.saved_queries.size(), 1U);
  EXPECT_NE(left.saved_queries.find(4), left.saved_queries.end());
  EXPECT_TRUE(left.replay_queries.empty());
  for (const char* path : {"u7/saved-queries/1.json", "u7/saved-queries/2.json", "u7/replays/5.json", "u7/replays/6.json"})
    EXPECT_EQ(bytes(path), std::nullopt) << path;
}

TEST_F(SaveSavedQueryTest, AQueryOwnerLeavingHandsSharedAndReplayQueriesOver) {
  // Ann's replay query is kept as raw bytes, to show that handing over Bob's queries does not even
  // rewrite hers.
  const std::string anns_replay = bytes("u7/replays/6.json").value();
  ASSERT_TRUE(run(hand_over_queries(*engine, 7, kBob, 50)));
  const core::Catalog after = catalog();
  EXPECT_EQ(after.saved_queries.find(2), after.saved_queries.end());  // Bob's own list goes
  EXPECT_EQ(bytes("u7/saved-queries/2.json"), std::nullopt);
  EXPECT_EQ(after.saved_queries.find(4)->second.owner_user_id, 50U);
  EXPECT_EQ(after.saved_queries.find(1)->second.owner_user_id, kAnn);
  EXPECT_EQ(after.replay_queries.find(5)->second.owner_user_id, 50U);
  EXPECT_EQ(after.replay_queries.find(6)->second.owner_user_id, kAnn);

  // Only the owner changes: version, update time and last saver stay.
  core::SavedQueryDoc shared = stored_doc(4, "Costs", SavedQueryFolder::Shared, kBob);
  shared.owner_user_id = 50;
  EXPECT_EQ(run(load_saved_query(store, 7, 4)), shared);
  core::ReplayQueryDoc replay = replay_doc(5, kBob);
  replay.owner_user_id = 50;
  EXPECT_EQ(run(load_replay_query(store, 7, 5)), replay);
  EXPECT_EQ(bytes("u7/replays/6.json"), anns_replay);

  // A query of one's own list whose document is gone leaves the catalog all the same.
  ASSERT_TRUE(run(hand_over_queries(*engine, 7, kAnn, 51)));
  const core::Catalog second = catalog();
  EXPECT_EQ(second.saved_queries.find(3), second.saved_queries.end());
  EXPECT_EQ(second.saved_queries.find(1)->second.owner_user_id, 51U);
}

// The hand-over with the notices its catalog write sends.
class HandOverQueriesTest : public SaveSavedQueryTest {
 protected:
  // Counting also uses up the notices: the last test expects 1 and later 0 from the same listener,
  // so each call reports what came since the one before.
  std::size_t catalog_notices() { return test::count_catalog_notices(listener, 7); }
  // Writes `doc` straight to the store under the engine, as another process's save does.
  static void rival_put(store::ObjectStore& inner, const std::string& path, const core::SavedQueryDoc& doc) {
    ASSERT_TRUE(inner.put(store::ObjectPath::parse(path).value(), store::encode_json(doc), store::PutMode::overwrite()));
  }
  // Subscribes once the base fixture is built, because it needs the engine and the io context from
  // there. A notice sent before the subscription would not be counted.
  qvr::platform::BroadcastReceiver<core::EngineEvent> listener = engine->events().subscribe(io.get_executor());
};

// The hand-over must not write back the copy it read first, or the admin's new name and text would
// be lost. It has to take up the newer document and change the owner on that.
TEST_F(HandOverQueriesTest, ASaveMadeBetweenTheHandOversReadAndWriteIsKept) {
  // An admin saves Bob's shared query 4 just after the hand-over read it.
  core::SavedQueryDoc rival = stored_doc(4, "Costs by region", SavedQueryFolder::Shared, kBob);
  rival.text = "SELECT region, cost";
  rival.version = 5;
  rival.updated_at = core::test::utc(2024, 6, 1);
  rival.updated_by = 40;
  racing->watched = "u7/saved-queries/4.json";
  racing->races = 1;
  racing->after_read = [&rival](store::ObjectStore& inner) { rival_put(inner, "u7/saved-queries/4.json", rival); };

  ASSERT_TRUE(run(hand_over_queries(*engine, 7, kBob, 50)));
  EXPECT_EQ(racing->races, 0);
  // Version 5, the rival's time and last saver 40 are all expected to stay. The hand-over sets the
  // owner and does not count as a save.
  core::SavedQueryDoc expected = rival;
  expected.owner_user_id = 50;
  EXPECT_EQ(bytes("u7/saved-queries/4.json"), store::encode_json(expected));
  // The catalog's entry is the summary of what was finally written.
  const core::Catalog after = catalog();
  EXPECT_EQ(after.saved_queries.find(4)->second, core::saved_query_summary(expected));
  EXPECT_EQ(after.saved_queries.find(2), after.saved_queries.end());
  EXPECT_EQ(bytes("u7/saved-queries/2.json"), std::nullopt);
  EXPECT_EQ(after.replay_queries.find(5)->second.owner_user_id, 50U);
  // Three of Bob's queries changed and one document was written over in between, yet the catalog
  // change is announced once.
  EXPECT_EQ(catalog_notices(), 1U);
}

TEST_F(HandOverQueriesTest, QueriesWhoseDocumentsDoNotReadStayWithTheLeaverAndNoQueriesWriteNothing) {
  // Bob's shared query 4 has no document left, and his replay query 5 one that does not read.
  ASSERT_TRUE(run(store.delete_object("u7/saved-queries/4.json")));
  ASSERT_TRUE(run(store.put_object("u7/replays/5.json", "{")));
  // The call succeeds despite the two unreadable queries. Their catalog entries keep Bob as owner,
  // in step with documents that could not be given a new one, and no document is made up for query
  // 4.
  ASSERT_TRUE(run(hand_over_queries(*engine, 7, kBob, 50)));
  const core::Catalog after = catalog();
  EXPECT_EQ(after.saved_queries.find(4)->second.owner_user_id, kBob);
  EXPECT_EQ(after.replay_queries.find(5)->second.owner_user_id, kBob);
  EXPECT_EQ(bytes("u7/saved-queries/4.json"), std::nullopt);
  EXPECT_EQ(bytes("u7/replays/5.json"), "{");
  EXPECT_EQ(after.saved_queries.find(2), after.saved_queries.end());  // his own list goes all the same
  // Must be counted before the second hand-over, so that the zero at the end speaks for that call
  // alone.
  EXPECT_EQ(catalog_notices(), 1U);

  // Someone owning nothing: the catalog is not written and nothing is announced.
  const std::string before = bytes("u7/catalog.json").value();
  ASSERT_TRUE(run(hand_over_queries(*engine, 7, 77, 50)));
  EXPECT_EQ(bytes("u7/catalog.json"), before);
  EXPECT_EQ(catalog_notices(), 0U);
}

}  // namespace
}  // namespace tabrix::engine
