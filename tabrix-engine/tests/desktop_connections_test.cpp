// Saving a connection's approvals: id checks, the connection's existence, the optimistic save and
// its one change notice.
#include "tabrix-engine/desktop_connections.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::ApprovalsDoc;

constexpr const char* kConnection =
    R"({"connectionId":"c1","name":"Sales","owner":{"kind":"document"},"sourceType":"postgresql"})";
constexpr const char* kBadId = "invalid: a connection id is 1-128 of [A-Za-z0-9_-]";

ApprovalsDoc approvals_with(std::string id, std::string text) {
  core::json::Object body;
  body.insert("texts", core::json::Value(core::json::Array{core::json::Value(std::move(text))}));
  body.insert("approvedActions", core::json::Value(core::json::Array{}));
  return ApprovalsDoc{std::move(id), std::move(body)};
}

class ApprovalsTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  void add_connection(const std::string& id) {
    ASSERT_TRUE(run(store.put_object(connection_doc_path(4, id), kConnection)));
  }
  std::expected<SavedApprovals, EngineError> save(const std::string& id, std::string text,
                                                  std::optional<store::ObjectVersion> expected) {
    return run(save_connection_approvals(*engine, 4, id, approvals_with(id, std::move(text)), expected));
  }
  /// The events sent since the last call.
  std::vector<core::EngineEvent> sent() {
    std::vector<core::EngineEvent> out;
    while (auto got = listener.try_recv()) out.push_back(got->value());
    return out;
  }

  qvr::platform::BroadcastReceiver<core::EngineEvent> listener = engine->events().subscribe(io.get_executor());
};

TEST(ConnectionPaths, SitInTheTenantsConnectionsFolder) {
  EXPECT_EQ(connection_doc_path(4, "c1"), "u4/connections/c1.json");
  EXPECT_EQ(connection_approvals_path(4, "c1"), "u4/connections/c1.approvals.json");
}

TEST_F(ApprovalsTest, MalformedIdIsRefusedBeforeAnythingIsRead) {
  const std::string refused[] = {"", std::string(129, 'a'), "a b", "a.b", "a/b", "../x", "caf\xC3\xA9", std::string("a\0b", 3)};
  for (const auto& id : refused) {
    auto failed = save(id, "q", std::nullopt);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Invalid) << id;
    EXPECT_EQ(failed.error().to_string(), kBadId) << id;
  }
  EXPECT_TRUE(run(store.list_objects(std::string("u4"))).value().empty());
  EXPECT_TRUE(sent().empty());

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
  EXPECT_EQ(stored->bytes, R"({"connectionId":"c1","texts":["select 1"],"approvedActions":[]})");
  EXPECT_EQ(stored->version, saved->version);
  EXPECT_EQ(sent(), (std::vector<core::EngineEvent>{core::events::ConnectionChanged{4, "c1"}}));

  auto again = save("c1", "select 2", saved->version);
  ASSERT_TRUE(again);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ApprovalsTest, LostRaceIsAVersionConflictAndSendsNothing) {
  add_connection("c1");
  const auto first = save("c1", "a", std::nullopt).value();
  ASSERT_TRUE(save("c1", "b", first.version));
  sent();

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
  auto missing = save("gone", "q", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "not found: connection gone");

  ASSERT_TRUE(run(store.put_object(connection_doc_path(4, "bad"), "{")));
  auto corrupt = save("bad", "q", std::nullopt);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(corrupt.error().to_string().starts_with("store: corrupt json at u4/connections/bad.json: "))
      << corrupt.error().to_string();

  add_connection("c1");
  faults->set_write_budget(0);
  auto unwritten = save("c1", "q", std::nullopt);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind, EngineError::Kind::Store);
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
    for (const auto& [name, id] : c.listed) connections.push_back(core::Connection{id, name, {}, {}, {}});
    sort_desktop_connections(connections);
    std::vector<std::string> ids;
    for (const auto& connection : connections) ids.push_back(connection.connection_id);
    EXPECT_EQ(ids, c.ids) << c.listed.front().first;
  }

  // Equal on both keys: the folder's order, and the names as stored.
  std::vector<core::Connection> same;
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
