// Desktop connection records and their approvals: id checks, the optimistic saves and their one
// change notice, and which stored record counts as a connection's own.
#include "tabrix-engine/catalog/desktop_connections.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/case_folding_store.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::ApprovalsDoc;

// The doubled braces are fmt's escape for literal ones, so only the two single pairs take the id
// and nothing else. The id goes in without JSON escaping, which holds as long as tests pass ids
// free of quotes and backslashes.
std::string connection_json(std::string_view id) {
  return fmt::format(R"({{"connectionId":"{}","name":"Sales","owner":{{"kind":"document"}},"sourceType":"postgresql"}})",
                     id);
}
// The full error text, compared exactly by the approvals save and load, the record save and load,
// and the delete tests, so all of these must keep reporting a bad id in the same words.
constexpr const char* kBadId = "invalid: a connection id is 1-128 of [A-Za-z0-9_-]";

// Builds a document with one text and no approved actions. The order of the inserts matters: the
// stored bytes are compared as a string with "texts" ahead of "approvedActions".
ApprovalsDoc approvals_with(std::string id, std::string text) {
  core::json::Object body;
  body.insert("texts", core::json::Value(core::json::Array{core::json::Value(std::move(text))}));
  body.insert("approvedActions", core::json::Value(core::json::Array{}));
  return ApprovalsDoc{std::move(id), std::move(body)};
}

class ApprovalsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Writes straight to the store instead of going through the engine's save, so the set-up leaves
  // no event behind for sent() to pick up. A failed ASSERT here leaves this helper but not the
  // calling test.
  void add_connection(const std::string& id) {
    ASSERT_TRUE(run(store.put_object(connection_doc_path(4, id), connection_json(id))));
  }
  // Saves for tenant 4. With `expected` empty the save succeeds only if no approvals are stored
  // yet; with a version it replaces exactly that version. Approvals and path get the same id.
  std::expected<SavedApprovals, EngineError> save(const std::string& id, std::string text,
                                                  std::optional<store::ObjectVersion> expected) {
    return run(save_connection_approvals(*engine, 4, id, approvals_with(id, std::move(text)), expected));
  }
  /// The events sent since the last call.
  std::vector<core::EngineEvent> sent() {
    // Drains the queue without waiting, so an event has to be sent by the time run() returns to be
    // seen. Because it empties the queue, tests also call it just to drop the events of their
    // set-up.
    std::vector<core::EngineEvent> out;
    while (auto got = listener.try_recv()) out.push_back(got->value());
    return out;
  }

  // The fixture base is built before this member, so engine and io already exist here. Subscribing
  // at construction means the listener is in place before the test body makes its first save.
  qvr::platform::BroadcastReceiver<core::EngineEvent> listener = engine->events().subscribe(io.get_executor());
};

// Both files share a folder and differ by suffix. Since an id may not hold a dot, no connection
// can be called "c1.approvals" and so claim the approvals path of "c1".
TEST(ConnectionPaths, SitInTheTenantsConnectionsFolder) {
  EXPECT_EQ(connection_doc_path(4, "c1"), "u4/connections/c1.json");
  EXPECT_EQ(connection_approvals_path(4, "c1"), "u4/connections/c1.approvals.json");
}

TEST_F(ApprovalsTest, MalformedIdIsRefusedBeforeAnythingIsRead) {
  // 129 letters is one over the limit, and the accented letter is two bytes outside the allowed
  // set. The last entry needs its explicit length: without it the string would end at the zero
  // byte and become "a", a valid id.
  const std::string refused[] = {"", std::string(129, 'a'), "a b", "a.b", "a/b", "../x", "caf\xC3\xA9", std::string("a\0b", 3)};
  for (const auto& id : refused) {
    auto failed = save(id, "q", std::nullopt);
    ASSERT_FALSE(failed) << id;
    // None of these connections is stored, so a lookup made first would have answered NotFound.
    // Getting Invalid shows that the id is checked ahead of it.
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Invalid) << id;
    EXPECT_EQ(failed.error().to_string(), kBadId) << id;
  }
  EXPECT_TRUE(run(store.list_objects(std::string("u4"))).value().empty());
  EXPECT_TRUE(sent().empty());

  // 64 + 62 + 2 = 128 characters, exactly the longest id allowed, and it includes the two
  // permitted punctuation marks.
  const std::string longest = std::string(64, 'Z') + std::string(62, '9') + "-_";
  add_connection(longest);
  EXPECT_TRUE(save(longest, "q", std::nullopt));
}

TEST_F(ApprovalsTest, SavesBesideTheConnectionAndAnnouncesItOnce) {
  add_connection("c1");
  auto saved = save("c1", "select 1", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->approvals, approvals_with("c1", "select 1"));
  auto stored = run(store.get_object(connection_approvals_path(4, "c1"))).value();
  ASSERT_TRUE(stored);
  // Compares raw bytes, so key order and the lack of spaces are part of what is checked, not just
  // the parsed content.
  EXPECT_EQ(stored->bytes, R"({"connectionId":"c1","texts":["select 1"],"approvedActions":[]})");
  EXPECT_EQ(stored->version, saved->version);
  // This also empties the queue, so the count after the second save covers that save alone.
  EXPECT_EQ(sent(), (std::vector<core::EngineEvent>{core::events::ConnectionChanged{4, "c1"}}));

  // The version handed back by one save is what the next must pass to replace it; no reload is
  // needed in between.
  auto again = save("c1", "select 2", saved->version);
  ASSERT_TRUE(again);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ApprovalsTest, LostRaceIsAVersionConflictAndSendsNothing) {
  add_connection("c1");
  const auto first = save("c1", "a", std::nullopt).value();
  ASSERT_TRUE(save("c1", "b", first.version));
  // Drops the events of the two successful saves, so the check at the end sees only what the
  // refused ones might send.
  sent();

  // Two ways to lose: claiming that nothing is stored yet, and naming the version that "b" has
  // already replaced. Both must end in the same conflict.
  const std::optional<store::ObjectVersion> stale[] = {std::nullopt, first.version};
  for (const auto& expected : stale) {
    auto failed = save("c1", "c", expected);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EngineError::Kind::VersionConflict);
    EXPECT_EQ(failed.error().to_string(),
              "version conflict: the approvals of connection c1 was changed by someone else");
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(run(store.get_object(connection_approvals_path(4, "c1"))).value()->bytes,
            R"({"connectionId":"c1","texts":["b"],"approvedActions":[]})");
}

TEST_F(ApprovalsTest, MissingOrUnreadableConnectionAndStoreFailures) {
  // Approvals alone do not make a connection exist.
  ASSERT_TRUE(run(store.put_object(connection_approvals_path(4, "gone"), R"({"connectionId":"gone"})")));
  // The approvals file is there but the connection's own record is not, so the save looks for the
  // record first and answers NotFound instead of a version conflict.
  auto missing = save("gone", "q", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "not found: connection gone");

  // An unclosed brace is a record that exists but can't be parsed. It is reported as a Store
  // error, which keeps damage distinct from absence.
  ASSERT_TRUE(run(store.put_object(connection_doc_path(4, "bad"), "{")));
  auto corrupt = save("bad", "q", std::nullopt);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, EngineError::Kind::Store);
  // Only the start is compared, since what follows the path is the detail of the parse failure.
  EXPECT_TRUE(corrupt.error().to_string().starts_with("store: corrupt json at u4/connections/bad.json: "))
      << corrupt.error().to_string();

  add_connection("c1");
  // The connection is stored before the budget drops to zero, because add_connection needs a write
  // itself. Reads still work, so the save gets past the lookup and fails at its own write.
  faults->set_write_budget(0);
  auto unwritten = save("c1", "q", std::nullopt);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, EngineError::Kind::Store);
  // The store's own error must travel inside the engine's, so a caller can still get at the cause.
  ASSERT_TRUE(unwritten.error().store);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

// Each case lists the connections as the folder gave them, as name and id, and the ids in the order
// the list answers with.
TEST(DesktopConnectionOrder, NameLowerCasedThenIdAsStoredThenFolderOrder) {
  // Pairs hold the name first and the id second, the reverse of the field order in
  // core::Connection.
  struct Case {
    std::vector<std::pair<std::string, std::string>> listed;
    std::vector<std::string> ids;
  } cases[] = {
      // Names equal but for case: the smaller id first, whichever name is in capitals.
      {{{"sales", "b"}, {"SALES", "a"}}, {"a", "b"}},
      {{{"SALES", "b"}, {"sales", "a"}}, {"a", "b"}},
      // The same name: the id alone decides, and its case counts ("B" is below "a").
      {{{"Sales", "a1"}, {"Sales", "B1"}}, {"B1", "a1"}},
      // Unlike plain byte order, a small a comes before a capital B.
      {{{"Banana", "1"}, {"apple", "2"}}, {"2", "1"}},
      // A lower-cased ö lies above every ASCII letter.
      {{{"Östen", "1"}, {"Zebra", "2"}}, {"2", "1"}},
      // A capital sigma at the end of a word lowers to the final sigma: equal to the name written
      // small with a final sigma, and before the one written with a small sigma.
      {{{"οδοσ", "0"}, {"ΟΔΟΣ", "2"}, {"οδος", "1"}}, {"1", "2", "0"}},
      // Sigma at the start of a name is the small sigma: "Σα" equals "σα", not "ςα" (which sorts
      // first, ς lying just below σ).
      {{{"σα", "1"}, {"Σα", "2"}, {"ςα", "3"}}, {"3", "1", "2"}},
      // Capital I with dot above lowers to i and a combining dot: after plain "i", before "j".
      {{{"J", "3"}, {"İ", "2"}, {"I", "1"}}, {"1", "2", "3"}},
      // A prefix first; the empty name before every other.
      {{{"Salesforce", "1"}, {"SALES", "2"}, {"", "3"}}, {"3", "2", "1"}},
  };
  for (const Case& c : cases) {
    std::vector<core::Connection> connections;
    // Swaps the pair into id, name order and leaves the owner and remaining fields empty, so
    // nothing but name and id can affect the result.
    for (const auto& [name, id] : c.listed) connections.push_back(core::Connection{id, name, {}, {}, {}});
    sort_desktop_connections(connections);
    std::vector<std::string> ids;
    for (const auto& connection : connections) ids.push_back(connection.connection_id);
    EXPECT_EQ(ids, c.ids) << c.listed.front().first;
  }

  // Equal on both keys: the folder's order, and the names as stored.
  std::vector<core::Connection> same;
  // The port serves as a tag for the original position: 3, 1, 2 must come out unchanged, which
  // needs a stable sort. A tie broken on the stored name would move "SALES" to the front, as
  // capitals sort below small letters in byte order.
  for (std::uint16_t port : {3, 1, 2}) {
    core::Connection c{"c", port == 1 ? "SALES" : "sales", {}, {}, {}};
    c.settings.port = port;
    same.push_back(c);
  }
  sort_desktop_connections(same);
  EXPECT_EQ(same[0].settings.port, 3);
  EXPECT_EQ(same[1].settings.port, 1);
  EXPECT_EQ(same[1].name, "SALES");
  EXPECT_EQ(same[2].settings.port, 2);
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

// The default id deliberately matches no path used in the tests, so a saved record that carries
// the right id must have taken it from the path.
core::Connection connection_named(std::string name, std::string id = "elsewhere") {
  core::Connection c;
  c.connection_id = std::move(id);
  c.name = std::move(name);
  c.owner = core::LibraryOwner{4};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "db.internal";
  return c;
}

// Builds on the approvals fixture, so records and approvals can be saved side by side and their
// events read from one listener.
class ConnectionRecordTest : public ApprovalsTest {
 protected:
  // `id` is the one that names the file; whatever id `c` carries is overwritten by the save.
  std::expected<StoredConnection, EngineError> save_record(const std::string& id, core::Connection c,
                                                           std::optional<store::ObjectVersion> expected) {
    return run(save_desktop_connection(*engine, 4, id, std::move(c), expected));
  }
  // Has three outcomes: an error for a bad id or damaged record, an empty optional when there is
  // no such connection, and otherwise the record with its version.
  std::expected<std::optional<StoredConnection>, EngineError> load(const std::string& id) {
    return run(load_desktop_connection(store, 4, id));
  }
};

TEST_F(ConnectionRecordTest, MalformedIdsAreRefusedByLoadAndSaveAlike) {
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("caf\xC3\xA9")}) {
    auto loaded = load(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().to_string(), kBadId) << id;
    auto saved = save_record(id, connection_named("Sales"), std::nullopt);
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().to_string(), kBadId) << id;
  }
  EXPECT_TRUE(run(store.list_objects(std::string("u4"))).value().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectionRecordTest, SaveTakesThePathsIdTrimsTheNameAndLoadGivesItBack) {
  EXPECT_EQ(load("sales-db").value(), std::nullopt);
  // The name starts with a space and a no-break space and ends with a tab and a space. All four
  // go, so trimming covers more than ASCII blanks, while the space inside "Sales DB" stays.
  auto saved = save_record("sales-db", connection_named(" \u00A0Sales DB\t "), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->connection.connection_id, "sales-db");
  EXPECT_EQ(saved->connection.name, "Sales DB");
  EXPECT_EQ(sent(), (std::vector<core::EngineEvent>{core::events::ConnectionChanged{4, "sales-db"}}));

  auto loaded = load("sales-db");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->connection, saved->connection);
  EXPECT_EQ((*loaded)->version, saved->version);

  auto replaced = save_record("sales-db", connection_named("Renamed"), saved->version);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(load("sales-db").value()->connection.name, "Renamed");
}

TEST_F(ConnectionRecordTest, RefusedSavesWriteNothingAndSendNothing) {
  const auto first = save_record("c1", connection_named("First"), std::nullopt).value();
  ASSERT_TRUE(save_record("c1", connection_named("Second"), first.version));
  sent();
  // c1 is already at its second version, so the two nameless cases would fail on version as well.
  // Their "needs a name" error shows that the name check is the one reported.
  struct Case {
    std::string name;
    std::optional<store::ObjectVersion> expected;
    std::string error;
  } cases[] = {
      {" \t", std::nullopt, "invalid: a connection needs a name"},
      {"", first.version, "invalid: a connection needs a name"},
      {"Third", std::nullopt, "version conflict: connection c1 was changed by someone else"},
      {"Third", first.version, "version conflict: connection c1 was changed by someone else"},
  };
  for (const Case& c : cases) {
    auto failed = save_record("c1", connection_named(c.name), c.expected);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(load("c1").value()->connection.name, "Second");
  EXPECT_TRUE(sent().empty());

  // The first object is complete and names the right id; the second one after it makes the file
  // corrupt. A parser that stopped at the end of the first value would miss this.
  ASSERT_TRUE(run(store.put_object(connection_doc_path(4, "bad"), R"({"connectionId":"bad"} {})")));
  auto corrupt = load("bad");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().to_string().starts_with("store: corrupt json at u4/connections/bad.json: "))
      << corrupt.error().to_string();
}

// On a share that ignores case, "Sales" finds the document of "sales". Taking it would run the
// connection "Sales" with the host and credential of "sales", and file approvals under it.
TEST_F(ConnectionRecordTest, ARecordStoredForAnotherIdIsNotThisConnections) {
  // A separate store whose paths ignore case, with an engine of its own on top, so saves through
  // `folded` and loads through `folding` meet in the same memory.
  auto folding = store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(
          std::make_shared<store::test::CaseFoldingStore>(std::make_shared<store::InMemoryStore>())),
      pool);
  Engine folded(folding, CacheSettings{}, clock);
  ASSERT_TRUE(run(save_desktop_connection(folded, 4, "sales", connection_named("Sales"), std::nullopt)));

  // The store does find a file for this path, but the record inside says "sales". Comparing the
  // stored id with the requested one turns that into "no such connection"; the next line shows the
  // record is still reachable under its own spelling.
  EXPECT_EQ(run(load_desktop_connection(folding, 4, "Sales")).value(), std::nullopt);
  EXPECT_TRUE(run(load_desktop_connection(folding, 4, "sales")).value());

  auto approvals = run(save_connection_approvals(folded, 4, "Sales", approvals_with("Sales", "q"), std::nullopt));
  ASSERT_FALSE(approvals);
  EXPECT_EQ(approvals.error().to_string(), "not found: connection Sales");
  // Checked under the lower-case spelling, since on this store a file written for "Sales" would
  // turn up there too.
  EXPECT_EQ(run(folding.get_object(connection_approvals_path(4, "sales"))).value(), std::nullopt);

  // Nor does a save under the other spelling replace it.
  auto replaced = run(save_desktop_connection(folded, 4, "Sales", connection_named("Other"), std::nullopt));
  ASSERT_FALSE(replaced);
  // A load of "Sales" answers with nothing, yet creating it conflicts, because the store sees the
  // file of "sales" in its place. A caller must expect a conflict even right after an empty load.
  EXPECT_EQ(replaced.error().kind, EngineError::Kind::VersionConflict);
  EXPECT_EQ(run(load_desktop_connection(folding, 4, "sales")).value()->connection.name, "Sales");
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

class ConnectionListTest : public ConnectionRecordTest {
 protected:
  std::vector<std::string> listed_ids() {
    auto listed = run(list_desktop_connections(store, 4));
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> ids;
    // EXPECT_TRUE records a failure but carries on, so this test keeps a failed listing from being
    // dereferenced; the helper then returns an empty list.
    if (listed)
      for (const StoredConnection& c : *listed) ids.push_back(c.connection.connection_id);
    return ids;
  }
};

TEST_F(ConnectionListTest, ListsEveryRecordByNameSkippingApprovalsAndOtherFilesAndReadsDeeperOnes) {
  EXPECT_EQ(listed_ids(), std::vector<std::string>{}) << "no folder lists as nothing";
  // The ids run against the order of the names, so sorting by id or by time of saving would give a
  // different answer from the one expected below.
  const auto b = save_record("2", connection_named("b"), std::nullopt).value();
  ASSERT_TRUE(save_record("3", connection_named("A"), std::nullopt));
  ASSERT_TRUE(save_record("1", connection_named("a"), std::nullopt));
  ASSERT_TRUE(save("1", "q", std::nullopt));
  ASSERT_TRUE(run(store.put_object("u4/connections/notes.txt", "not a record")));
  ASSERT_TRUE(run(store.put_object("u4/connections/old/9.json", connection_json("9"))));
  // Neither this text nor that of notes.txt is JSON, so the listing would fail if it tried to
  // parse either file.
  ASSERT_TRUE(run(store.put_object("u4/connections/old/9.approvals.json", "not read")));
  // "a" and "A" are equal once lower-cased, so ids put 1 before 3; then comes "b" with id 2, and
  // last the deeper record 9, whose name is "Sales".
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"1", "3", "2", "9"}));
  auto listed = run(list_desktop_connections(store, 4)).value();
  EXPECT_EQ(listed[2].version, b.version) << "each record comes with the version it was read at";

  // One unreadable record fails the whole listing instead of being left out silently.
  ASSERT_TRUE(run(store.put_object("u4/connections/broken.json", "{")));
  auto failed = run(list_desktop_connections(store, 4));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
}

TEST_F(ConnectionListTest, DeletionTakesTheRecordAndItsApprovalsAndAnnouncesItEvenWhenNothingWasThere) {
  ASSERT_TRUE(save_record("c1", connection_named("Sales"), std::nullopt));
  ASSERT_TRUE(save("c1", "q", std::nullopt));
  ASSERT_TRUE(save_record("c2", connection_named("Other"), std::nullopt));
  sent();
  ASSERT_TRUE(run(delete_desktop_connection(*engine, 4, "c1")));
  EXPECT_EQ(run(store.get_object(connection_doc_path(4, "c1"))).value(), std::nullopt);
  EXPECT_EQ(run(store.get_object(connection_approvals_path(4, "c1"))).value(), std::nullopt);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"c2"});
  // Two files were removed but a single event is sent, naming the connection.
  EXPECT_EQ(sent(), (std::vector<core::EngineEvent>{core::events::ConnectionChanged{4, "c1"}}));

  // Deleting an id that was never stored succeeds and still sends its event, so a repeated delete
  // is harmless to the caller. A malformed id, by contrast, is refused and sends nothing.
  EXPECT_TRUE(run(delete_desktop_connection(*engine, 4, "never")));
  EXPECT_EQ(sent().size(), 1u);
  auto refused = run(delete_desktop_connection(*engine, 4, "a.b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kBadId);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ConnectionListTest, ApprovalsLoadAsStoredOrAsNothing) {
  // No approvals file is an empty result, not an error.
  EXPECT_EQ(run(load_connection_approvals(store, 4, "c1")).value(), std::nullopt);
  ASSERT_TRUE(save_record("c1", connection_named("Sales"), std::nullopt));
  const auto saved = save("c1", "select 1", std::nullopt).value();
  auto loaded = run(load_connection_approvals(store, 4, "c1")).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->approvals, approvals_with("c1", "select 1"));
  EXPECT_EQ(loaded->version, saved.version);

  // Filed under another id (a share that ignores case): not this connection's.
  ASSERT_TRUE(run(store.put_object(connection_approvals_path(4, "c2"), R"({"connectionId":"C2","texts":[]})")));
  EXPECT_EQ(run(load_connection_approvals(store, 4, "c2")).value(), std::nullopt);
  // Valid JSON but an array, not an object, so there is no connectionId to compare. It counts as
  // damage and gives a Store error, unlike the mismatched id above, which gives an empty result.
  ASSERT_TRUE(run(store.put_object(connection_approvals_path(4, "c3"), R"([1])")));
  auto damaged = run(load_connection_approvals(store, 4, "c3"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, EngineError::Kind::Store);
  auto refused = run(load_connection_approvals(store, 4, "a b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kBadId);
}

}  // namespace
}  // namespace tabrix::engine
