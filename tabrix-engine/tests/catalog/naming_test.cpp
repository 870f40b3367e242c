// The shared naming rules: query names, secrets in connection documents, folder moves and the
// datasets a definition names, each as a table of the inputs that tell the rules apart.
#include "tabrix-engine/catalog/naming.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

// A parse failure is recorded as a non-fatal failure and an empty value is returned, so a mistyped
// table row is reported with its text and the rows after it still run. GoogleTest's ASSERT macros
// would not compile here, because they return nothing from a function that returns a value.
core::json::Value naming_json(std::string_view text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : core::json::Value();
}

// Repeats a whole piece rather than one char, which std::string's own fill constructor cannot do
// for a character of two UTF-8 bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Several rows break or stretch two rules at once to pin the order. 128 characters between two
// spaces are 130 before trimming and still pass, so trimming comes before counting; 129 characters
// followed by a bracket get the length refusal, so length is judged before brackets.
TEST(CheckNameLength, TrimsThenRefusesEmptyLongAndBracketedNamesInThatOrder) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string kind;
    std::string result;  ///< the name kept, or the refusal
  } cases[] = {
      {"  Monthly sales  ", "saved query", "Monthly sales"},
      {"\xC2\xA0\xE3\x80\x80Monthly\tsales\xE2\x80\xA8\n", "saved query", "Monthly\tsales"},  // U+00A0, U+3000, U+2028
      {"\xEF\xBB\xBFMonthly", "saved query", "\xEF\xBB\xBFMonthly"},  // U+FEFF is no white space here
      {"  ", "replay query", "invalid: a replay query needs a name"},
      {"", "saved query", "invalid: a saved query needs a name"},
      {repeated(e_acute, 128), "saved query", repeated(e_acute, 128)},  // 256 bytes, 128 characters
      {" " + repeated(e_acute, 128) + " ", "saved query", repeated(e_acute, 128)},
      {repeated(e_acute, 129), "replay query", "invalid: a replay query's name is at most 128 characters"},
      {repeated(e_acute, 129) + "[", "saved query", "invalid: a saved query's name is at most 128 characters"},
      {std::string(128, 'a'), "saved query", std::string(128, 'a')},
      {"Sales [old]", "saved query", "invalid: a saved query's name cannot contain [ or ]"},
      {"]", "replay query", "invalid: a replay query's name cannot contain [ or ]"},
  };
  for (const Case& c : cases) {
    auto checked = check_name_length(c.name, c.kind);
    EXPECT_EQ(checked ? *checked : checked.error().to_string(), c.result) << c.name;
    // The error may be read only when there is no value, so accepted names skip the check of the
    // kind.
    if (!checked) {
      EXPECT_EQ(checked.error().kind, EngineError::Kind::Invalid) << c.name;
    }
  }
}

// Letter case does not matter, and a hyphen is caught as an underscore is. The whole key has to
// match: "passwords" and "clientSecret" pass, and so does a secret word that stands only as a
// value or an array element.
TEST(RejectSecretKeys, RefusesTheFirstSecretKeyInDocumentOrderAsWritten) {
  struct Case {
    std::string document;
    std::string refused;  ///< the key named, or "" when accepted
  } cases[] = {
      {R"({"host":"db","server":[{"port":1},{"Pass_Word":"x"}]})", "Pass_Word"},
      {R"({"Access-Token":"x"})", "Access-Token"},
      {R"({"access_token":"x"})", "access_token"},
      {R"({"PWD":"x"})", "PWD"},
      {R"({"SeCrEt":1})", "SeCrEt"},
      {R"([[{"a":{"token":null}}]])", "token"},
      // A member's value is walked before the next member's key is looked at.
      {R"({"a":{"pwd":1},"token":2})", "pwd"},
      {R"({"a":[{"b":{}},{"secret":1}],"password":1})", "secret"},
      {R"({"apiKey":"x","clientSecret":"x","tokenUrl":"x","passwords":"x","user":"pwd"})", ""},
      {R"({"kind":"password","p\u00e4ssword":1,"pass word":1})", ""},
      {R"(["password","token"])", ""},
      {R"("password")", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    auto checked = reject_secret_keys(naming_json(c.document));
    if (c.refused.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is never
      // called on an accepted document.
      EXPECT_TRUE(checked) << c.document << ": " << checked.error().to_string();
    } else {
      // Fatal, because the next check reads the error, which an accepted document does not have.
      ASSERT_FALSE(checked) << c.document;
      EXPECT_EQ(checked.error().to_string(),
                "invalid: a connection document never carries '" + c.refused + "'; the keychain keeps secrets")
          << c.document;
    }
  }
}

// Adds nothing to the engine fixture; TEST_F needs a class of this name to form the suite.
class SavedConnectionTest : public ::testing::Test, protected test::EngineFixture {};

TEST_F(SavedConnectionTest, APasswordTypedIntoAnOdbcStringIsNotSavedAndTheDocumentPassesTheSecretCheck) {
  core::Connection connection;
  connection.name = "Sales";
  connection.owner = core::DocumentOwner{};
  connection.settings.odbc.connection_string = "Driver={PostgreSQL};Server=db;PWD=x;Uid=ann";
  ASSERT_TRUE(run(save_desktop_connection(*engine, 4, "sales-db", connection, std::nullopt)));
  // The stored text itself is searched, since the secret check looks at keys and would not notice
  // a password inside a string value.
  const std::string stored = *bytes(connection_doc_path(4, "sales-db"));
  EXPECT_EQ(stored.find("PWD"), std::string::npos) << stored;
  // Shows that the rest of the connection string was kept; without this, a document that dropped
  // the string altogether would also pass the search for PWD.
  EXPECT_NE(stored.find("Uid=ann"), std::string::npos) << stored;
  EXPECT_TRUE(reject_secret_keys(naming_json(stored)));
}

TEST(CheckFolderMove, RefusesAMoveIntoItselfOrBelowAndAnUnknownParent) {
  // 5 ⊃ 6 ⊃ 7, 8 alone at the top, and a damaged pair 10 ⇄ 11 whose parents form a loop.
  core::Catalog catalog;
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> tree[] = {
      {5, std::nullopt}, {6, 5}, {7, 6}, {8, std::nullopt}, {10, 11}, {11, 10}};
  // Parents are stored as given, so 10 can name 11 before 11 is in the catalog.
  for (const auto& [id, parent] : tree) {
    core::FolderSummary folder;
    folder.folder_id = id;
    folder.parent_id = parent;
    catalog.folders.insert_or_assign(id, folder);
  }
  constexpr std::string_view kInside = "invalid: a folder cannot move inside itself";
  struct Case {
    std::optional<std::uint64_t> folder;
    std::optional<std::uint64_t> parent;
    std::string_view result;  ///< "" when accepted
  } cases[] = {
      {5, std::nullopt, ""},  // parent left alone or cleared
      {5, 5, kInside},
      {5, 6, kInside},
      {5, 7, kInside},  // a grandchild
      {5, 99, "not found: folder 99"},
      {std::nullopt, 99, "not found: folder 99"},
      {std::nullopt, 7, ""},  // a new folder has nothing below it
      {7, 5, ""},
      {5, 8, ""},
      {99, 8, ""},  // the folder itself need not be listed: only its parent is looked up
      {10, 11, kInside},
      {11, 10, kInside},
  };
  for (const Case& c : cases) {
    auto checked = check_folder_move(catalog, c.folder, c.parent);
    // An accepted move compares as an empty string. In the failure text 0 stands for an absent
    // folder or parent, an id no row uses.
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.result)
        << c.folder.value_or(0) << " under " << c.parent.value_or(0);
  }
}

// Only a top-level "datasets" array counts, and only whole-number literals in it: 4.0 and 1e3 are
// left out although their values are whole. The largest 64-bit unsigned value must come back
// exactly, which a detour through a double or a signed integer would spoil.
TEST(ReportDatasetIds, PositiveWholeDatasetIdsAscendingAndEachOnce) {
  struct Case {
    std::string definition;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {R"({"datasets":[{"datasetId":9},{"datasetId":3},{"datasetId":9},{"datasetId":0},{"datasetId":-4},)"
       R"({"datasetId":"7"}]})",
       {3, 9}},
      {R"({"datasets":[{"datasetId":2.5},{"datasetId":4.0},{"datasetId":1e3},{"datasetId":null},{"id":6},)"
       R"({"dataset":{"datasetId":5}},7,[{"datasetId":8}],{"datasetId":18446744073709551615}]})",
       {18446744073709551615u}},
      {R"({"datasets":{"datasetId":4}})", {}},
      {R"({"name":"no datasets"})", {}},
      {R"([{"datasets":[{"datasetId":4}]}])", {}},
      {R"("datasets")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(report_dataset_ids(naming_json(c.definition)), c.ids) << c.definition;
}

class ConnectionNoticeTest : public ::testing::Test, protected test::EngineFixture {};

TEST_F(ConnectionNoticeTest, OneNoticeGoesToEachListenerOfTheMomentAndNoneBefore) {
  // Sent while nobody is subscribed; the checks below would find it first in a queue if it were
  // kept for later listeners.
  notify_connection_changed(*engine, 4, "before anyone listens");
  auto first = engine->events().subscribe(io.get_executor());
  auto second = engine->events().subscribe(io.get_executor());
  notify_connection_changed(*engine, 4, "sales-db");
  for (auto* listener : {&first, &second}) {
    // Receives without waiting and without running the io context, so the notice has to be queued
    // by the time the notify call returns.
    auto got = listener->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value(), core::EngineEvent(core::events::ConnectionChanged{4, "sales-db"}));
    // An empty queue after one receive proves that each listener got a single notice, and that the
    // first listener's receive did not use up the second's.
    EXPECT_FALSE(listener->try_recv());
  }
}

}  // namespace
}  // namespace tabrix::engine
