// PUT "/v1/datasets/{id}/folder" over real HTTP on a file store: a move trimmed and stored on the
// catalog entry with a new `updatedAt` (a move to the same folder too), null and blank meaning the
// top level, a body without `folder` refused; folder names counted in characters at their edge and refused with a dot
// or a bracket; a name taken in the target folder refused ignoring ASCII case, where deleted
// datasets never collide; and a deleted or unknown dataset not found. Refusals write nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/datasets/settings_world.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api::dataset_folder_test {
namespace {

using namespace std::chrono_literals;
using test::Seed;
using test::SettingsWorld;
using test::route_answers::shown;

// Builds the text `shown` gives for a refused folder: the status, a space and the JSON body, so
// invalid("x") is `400 {"error":"invalid","message":"invalid: x"}`. The message goes in without
// JSON escaping, so it can't hold a double quote or a backslash.
std::string invalid(std::string_view message) {
  return R"(400 {"error":"invalid","message":"invalid: )" + std::string(message) + "\"}";
}

// The rows share one world and run in order, so each starts from the folder the row before left.
// The null and blank rows follow a stored folder each time; a request that stored nothing would
// leave the old name there and fail.
TEST(DatasetFolder, AMoveIsTrimmedAndStoredWithANewUpdatedAtAndNullOrBlankIsTheTopLevel) {
  SettingsWorld w;
  const std::string schema = w.schema_text();
  // `[null]` is the positional form of the body, with the folder as its one element. The last body
  // holds the JSON escapes for a tab and U+3000, so trimming has to know blanks beyond ASCII to
  // end at null.
  struct Case {
    const char* body;
    std::string answer;
    std::optional<std::string> stored;
  } cases[] = {
      {R"({"folder":"  Q1 Sales "})", R"(200 {"datasetId":5,"name":"Sales","folder":"Q1 Sales"})", "Q1 Sales"},
      {R"({"folder":"Q1 Sales"})", R"(200 {"datasetId":5,"name":"Sales","folder":"Q1 Sales"})", "Q1 Sales"},
      {"[null]", R"(200 {"datasetId":5,"name":"Sales","folder":null})", std::nullopt},
      {R"({"folder":"q1 sales"})", R"(200 {"datasetId":5,"name":"Sales","folder":"q1 sales"})", "q1 sales"},
      {R"({"folder":null})", R"(200 {"datasetId":5,"name":"Sales","folder":null})", std::nullopt},
      {R"({"folder":" Ünïcode "})", R"(200 {"datasetId":5,"name":"Sales","folder":"Ünïcode"})", "Ünïcode"},
      {"{\"folder\":\" \\t\\u3000 \"}", R"(200 {"datasetId":5,"name":"Sales","folder":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without this step the time stored by the row before would still equal the clock, and a move
    // that wrote nothing would pass the `updated_at` check.
    w.world.engine_clock->advance(1s);
    EXPECT_EQ(shown(w.put("folder", c.body)), c.answer);
    const core::DatasetSummary entry = w.entry();
    EXPECT_EQ(entry.folder, c.stored);
    EXPECT_EQ(entry.updated_at, engine::utc_now(*w.world.state.engine)) << "every move is written, also to where it is";
  }
  EXPECT_EQ(w.schema_text(), schema) << "the folder lives on the catalog only";
}

// A member under another name (the report save's `folderId`) must not read as a move to the top level.
TEST(DatasetFolder, ABodyWithoutFolderIsRefusedAndTheDatasetStaysInItsFolder) {
  SettingsWorld w;
  // The dataset has to sit in a folder first: at the top level, a body misread as null would
  // change no folder.
  ASSERT_EQ(shown(w.put("folder", R"({"folder":"Q1"})")), R"(200 {"datasetId":5,"name":"Sales","folder":"Q1"})");
  const std::string catalog = w.catalog_text();
  // The missing-field errors point at the closing brace: `{"folderId":1}` is 14 characters long
  // and `{}` is 2.
  struct Case {
    const char* body;
    std::string answer;
  } cases[] = {
      {R"({"folderId":1})", "422 Failed to deserialize the JSON body into the target type: missing field `folder` at "
                            "line 1 column 14"},
      {"{}", "422 Failed to deserialize the JSON body into the target type: missing field `folder` at line 1 column 2"},
      {"[]", "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
             "FolderBody with 1 element at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(shown(w.put("folder", c.body)), c.answer);
    EXPECT_EQ(w.catalog_text(), catalog);
  }
}

TEST(DatasetFolder, ANameIsCountedInCharactersAndADotOrABracketIsRefused) {
  SettingsWorld w;
  // `é` takes two bytes in UTF-8, so these 64 characters are 128 bytes and a limit counted in
  // bytes would refuse them.
  const std::string sixty_four = test::repeated_text("é", 64);
  // With a blank on each side the name sent has 66 characters, so its acceptance shows that
  // trimming comes before counting.
  EXPECT_EQ(shown(w.put("folder", R"({"folder":" )" + sixty_four + R"( "})")),
            R"(200 {"datasetId":5,"name":"Sales","folder":")" + sixty_four + "\"}");
  const std::string catalog = w.catalog_text();
  // The refusal quotes the name after trimming: ` [Q1 ` comes back as '[Q1'.
  struct Case {
    std::string folder;
    std::string answer;
  } cases[] = {
      {sixty_four + "é", invalid("A folder name can be 64 characters at most")},
      {"Q.1", invalid("A folder name can't contain a dot or square brackets: 'Q.1'")},
      {" [Q1 ", invalid("A folder name can't contain a dot or square brackets: '[Q1'")},
      {"Q1]", invalid("A folder name can't contain a dot or square brackets: 'Q1]'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(shown(w.put("folder", R"({"folder":")" + c.folder + "\"}")), c.answer);
    EXPECT_EQ(w.catalog_text(), catalog);
  }
}

TEST(DatasetFolder, ANameTakenInTheTargetFolderIgnoringAsciiCaseIsRefusedAndDeletedDatasetsNeverCollide) {
  SettingsWorld w;
  Seed seed(w.world);
  const std::uint64_t orders = seed.dataset("Orders", {"Region:text"});
  const std::uint64_t rival = seed.dataset("Rival", {"Region:text"});
  const std::uint64_t top = seed.dataset("Top", {"Region:text"});
  const std::uint64_t gone = seed.dataset("Gone", {"Region:text"});
  // Afterwards the mover is Orders in Inbox, with ORDERS in sales, orders at the top level and
  // Orders in Archive as its possible rivals.
  seed.catalog([&](core::Catalog& c) {
    c.datasets.at(orders).folder = "Inbox";
    c.datasets.at(rival).name = "ORDERS";
    c.datasets.at(rival).folder = "sales";
    c.datasets.at(top).name = "orders";
    c.datasets.at(gone).name = "Orders";
    c.datasets.at(gone).folder = "Archive";
  });
  // Deleted after the edit above, so that the entry already carries the name and folder the later
  // checks rely on.
  seed.delete_dataset(gone);
  const std::string catalog = w.catalog_text();
  const std::string id = std::to_string(orders);
  // Both parts differ from the rival's in case alone (Sales.Orders against sales.ORDERS). The
  // message spells the folder as requested and the name as the mover has it.
  EXPECT_EQ(shown(w.put("folder", R"({"folder":"Sales"})", test::RouteWorld::launch_key(), orders)),
            invalid("there is already a dataset named 'Sales.Orders'"));
  EXPECT_EQ(shown(w.put("folder", R"({"folder":null})", test::RouteWorld::launch_key(), orders)),
            invalid("there is already a dataset named 'Orders'"));
  EXPECT_EQ(w.catalog_text(), catalog);

  // Matches the deleted dataset's folder and name ignoring case, so a check that still counted
  // deleted entries would refuse it.
  EXPECT_EQ(shown(w.put("folder", R"({"folder":"archive"})", test::RouteWorld::launch_key(), orders)),
            R"(200 {"datasetId":)" + id + R"(,"name":"Orders","folder":"archive"})");
  EXPECT_EQ(shown(w.put("folder", R"({"folder":"Inbox"})", test::RouteWorld::launch_key(), gone)),
            R"(404 {"error":"notFound","message":"not found: dataset )" + std::to_string(gone) + "\"}");
  EXPECT_EQ(shown(w.put("folder", R"({"folder":"Inbox"})", test::RouteWorld::launch_key(), 99)),
            R"(404 {"error":"notFound","message":"not found: dataset 99"})");
  // The deleted dataset's entry is still in the catalog, so its old folder shows that the refused
  // move wrote nothing to it.
  EXPECT_EQ(w.entry(gone).folder, "Archive");
}

}  // namespace
}  // namespace tabrix::api::dataset_folder_test
