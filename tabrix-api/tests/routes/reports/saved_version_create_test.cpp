// POST "/v1/reports/{id}/saved-versions" over real HTTP, read back from the stored saved version
// and the datasets' pins: a request without a body freezing every dataset at its current version,
// the answer equal to the document stored, `expiresAt` at its edges against the request's now, a
// source other than exactly "delivery" refused before the expiry is looked at, live results
// pinned by run and by version with a later entry for a dataset deciding, every refusal of the
// pins in its order with nothing stored, and a live result refused to an editor of the report
// who cannot view its dataset.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "routes/reports/saved_version_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api::saved_version_create_test {
namespace {

using namespace std::chrono_literals;
using test::saved_version_create::kWorkspace;
using test::saved_version_create::SavedVersionWorld;
using test::route_answers::shown;

/// The manifest version the answer's `datasets` pins for `dataset`; 0 when it pins none.
std::uint64_t pinned_manifest(const core::test::HttpAnswer& answer, std::uint64_t dataset) {
  // `parsed` owns the document that the pointers below refer to. A body that is no JSON object, or
  // has no `datasets` array, ends in 0, so a wrong answer fails the caller's comparison instead of
  // crashing the test.
  auto parsed = core::json::parse_value(answer.body);
  const core::json::Object* doc = parsed ? parsed->if_object() : nullptr;
  const core::json::Value* datasets = doc ? doc->find("datasets") : nullptr;
  if (datasets == nullptr || datasets->if_array() == nullptr) return 0;
  // Entries whose id or version is missing or not an unsigned number are passed over, and the
  // first match decides.
  for (const core::json::Value& pin : *datasets->if_array()) {
    const core::json::Object* entry = pin.if_object();
    const core::json::Value* id = entry ? entry->find("datasetId") : nullptr;
    const core::json::Value* version = entry ? entry->find("manifestVersion") : nullptr;
    if (id && id->if_unsigned() && *id->if_unsigned() == dataset && version && version->if_unsigned())
      return *version->if_unsigned();
  }
  return 0;
}

TEST(SavedVersionCreate, WithoutABodyEveryDatasetIsPinnedAtItsCurrentVersionAndTheAnswerIsTheStoredDocument) {
  SavedVersionWorld w;
  const core::test::HttpAnswer answer = w.post(w.board);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A saved version that was not stored is unequal to the body too, so this also proves that
  // number 1 was written.
  EXPECT_EQ(w.stored(1), answer.body) << "the answer is the document as stored";
  // Sales and Live are pinned by different rules: Sales at its current version, Live at the
  // version of its latest live result, which is not its current one.
  EXPECT_EQ(pinned_manifest(answer, w.sales), w.current_version(w.sales));
  EXPECT_EQ(pinned_manifest(answer, w.live), w.run_version)
      << "Board shares no live result: the one its readers see, the latest";
  // The braces are doubled because the text is a format string. This check and the one after it
  // fix the two ends of the answer, while the pins between them are read by `pinned_manifest`.
  EXPECT_TRUE(answer.body.starts_with(fmt::format(R"({{"savedVersionId":1,"reportId":{},"name":"","definitionVersion":1,)",
                                                  w.board)))
      << answer.body;
  // `createdAt` closes the document, so neither `expiresAt` nor `source` is written when the
  // request names none.
  EXPECT_TRUE(answer.body.ends_with(R"(,"createdBy":1,"createdAt":")" + w.now_plus(0s) + "\"}")) << answer.body;
  // The pin is also recorded on the dataset's side, under the number of the saved version, so that
  // file is loaded and looked at separately from the answer.
  auto pins = w.world.run(engine::load_dataset_pins(*w.world.state.engine, kWorkspace, w.sales));
  ASSERT_TRUE(pins) << pins.error().to_string();
  EXPECT_TRUE(pins->saved.contains(1)) << "the pinned version is kept for the saved version";

  // `post` is bypassed to set the headers by hand: the content type promises JSON while the body
  // is empty.
  test::Headers json_without_body = test::with_json(test::RouteWorld::launch_key());
  EXPECT_EQ(w.world.http("POST", fmt::format("/v1/reports/{}/saved-versions?owner=7", w.board), json_without_body, "")
                .status,
            200)
      << "an empty body with a JSON content type is every member absent too";
  EXPECT_TRUE(w.stored(2));
}

TEST(SavedVersionCreate, ExpiresAtLiesAfterNowAndAtMostFourHundredDaysAheadAndTheSourceIsExactlyDelivery) {
  SavedVersionWorld w;
  // 24 * 400 is 9600 hours. The limit itself is still allowed, and the table goes one nanosecond
  // past it.
  constexpr auto kFourHundredDays = std::chrono::hours(24 * 400);
  const std::string passed = R"(400 {"error":"invalid","message":"expiresAt has already passed"})";
  const std::string too_far = R"(400 {"error":"invalid","message":"expiresAt can be at most 400 days ahead"})";
  // The refusal quotes the source as it was given, so the padded " delivery" keeps its space in
  // the message: the value is compared without trimming.
  const auto source = [](std::string_view given) {
    return fmt::format(R"(400 {{"error":"invalid","message":"source is \"delivery\" or absent, not '{}'"}})", given);
  };
  // Times are counted from the world's own now. The cases at exactly now and one nanosecond off
  // hold only because the request sees that same instant.
  const auto expiring = [&](std::chrono::nanoseconds by) { return R"({"expiresAt":")" + w.now_plus(by) + "\"}"; };
  // An expiry passes when it is later than now and no later than now plus 400 days. The
  // other-offset row keeps the first 19 characters, the date and time to the second, and writes
  // the fraction and offset anew, so it relies on the world's now ending in .25. The row with two
  // faults expects the source's refusal, which shows that the source is looked at first.
  const struct {
    const char* what;
    std::string body;
    std::string refusal;  ///< empty: created
  } cases[] = {
      {"now plus 400 days", expiring(kFourHundredDays), ""},
      {"one second more", expiring(kFourHundredDays + 1s), too_far},
      {"one nanosecond more", expiring(kFourHundredDays + 1ns), too_far},
      {"now", expiring(0s), passed},
      {"a second ago", expiring(-1s), passed},
      {"a nanosecond ahead", expiring(1ns), ""},
      {"another offset, the same instant as now", R"({"expiresAt":")" + w.now_plus(0s).substr(0, 19) + ".25-00:00\"}",
       passed},
      {"Delivery", R"({"source":"Delivery"})", source("Delivery")},
      {"deliveries", R"({"source":"deliveries"})", source("deliveries")},
      {"a padded delivery", R"({"source":" delivery"})", source(" delivery")},
      {"a bad source and a past expiry", R"({"source":"Delivery","expiresAt":")" + w.now_plus(-1s) + "\"}",
       source("Delivery")},
      {"delivery", R"({"source":"delivery","name":"Monthly"})", ""},
      {"nulls", R"({"source":null,"expiresAt":null})", ""},
  };
  // Counts the accepted cases, which is also the number of the latest saved version, because a
  // refusal takes no number.
  std::uint64_t created = 0;
  for (const auto& c : cases) {
    const core::test::HttpAnswer answer = w.post(w.board, c.body);
    if (!c.refusal.empty()) {
      EXPECT_EQ(shown(answer), c.refusal) << c.what;
      EXPECT_EQ(w.saved_versions_stored(), created) << c.what << ": nothing stored";
      continue;
    }
    EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    // Raised before the lookup, since numbers start at 1.
    ++created;
    EXPECT_EQ(w.stored(created), answer.body) << c.what;
  }
  // The accepted rows are, in order, the full 400 days as 1, one nanosecond ahead as 2, the
  // delivery as 3 and the nulls as 4. Adding or moving an accepted row shifts the numbers used
  // from here on.
  const auto first = w.stored(1).value_or("");
  // The searched text includes the closing brace, so `expiresAt` is the last member and no
  // `source` follows it.
  EXPECT_NE(first.find(R"(,"expiresAt":")" + w.now_plus(kFourHundredDays) + "\"}"), std::string::npos) << first;
  const auto delivery = w.stored(3).value_or("");
  EXPECT_NE(delivery.find(R"("name":"Monthly",)"), std::string::npos) << delivery;
  EXPECT_TRUE(delivery.ends_with(R"(,"source":"delivery"})")) << delivery;
  EXPECT_EQ(w.stored(4).value_or("").find("expiresAt"), std::string::npos) << "null is none";
}

TEST(SavedVersionCreate, LiveResultsArePinnedByRunOrByVersionAndALaterEntryForADatasetDecides) {
  SavedVersionWorld w;
  const std::uint64_t current = w.current_version(w.live);
  // If the run's version were the current one, the cases below could not tell which of the two had
  // been chosen.
  ASSERT_NE(current, w.run_version);
  // A run decides even beside a version: 42 with the current version still pins the run's. A blank
  // run counts as none and leaves the choice to the version. Of two entries for Live the second
  // wins, so the run's version followed by the current one pins the current one.
  const struct {
    const char* what;
    std::string datasets;
    std::uint64_t pinned;
  } cases[] = {
      {"a run, trimmed", fmt::format(R"([{{"datasetId":{},"liveResults":["  42 "]}}])", w.live), w.run_version},
      {"a run as a number", fmt::format(R"([{{"datasetId":{},"liveResults":[42],"version":{}}}])", w.live, current),
       w.run_version},
      {"a version", fmt::format(R"([{{"datasetId":{},"version":{}}}])", w.live, w.run_version), w.run_version},
      {"a blank run beside a version", fmt::format(R"([{{"datasetId":{},"liveResults":[" "],"version":{}}}])", w.live, current),
       current},
      {"the later of two entries",
       fmt::format(R"([{{"datasetId":{},"version":{}}},{{"datasetId":{},"version":{}}}])", w.live, w.run_version, w.live,
                   current),
       current},
  };
  for (const auto& c : cases) {
    const core::test::HttpAnswer answer = w.post(w.board, R"({"datasets":)" + c.datasets + "}");
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    EXPECT_EQ(pinned_manifest(answer, w.live), c.pinned) << c.what;
    // The request says nothing of Sales, which has to keep its default pin whatever is chosen for
    // Live.
    EXPECT_EQ(pinned_manifest(answer, w.sales), w.current_version(w.sales)) << c.what;
  }
}

TEST(SavedVersionCreate, EachRefusalOfThePinsComesInItsOrderWithItsTextAndNothingIsStored) {
  SavedVersionWorld w;
  const std::string l = std::to_string(w.live);
  // A version above the current one, so none is stored under it: if Live stands at 3, this asks
  // for 12.
  const std::uint64_t gone = w.current_version(w.live) + 9;
  // Takes the entries without their brackets, several being joined by a comma, and makes them the
  // whole request body.
  const auto pins = [](std::string entries) { return R"({"datasets":[)" + entries + "]}"; };
  const std::string neither = R"(400 {"error":"invalid","message":"version or liveResults names the live result to pin"})";
  // Several rows carry two faults to fix the order. The unknown report is asked for a dataset it
  // could not bind and answers about the report. Run 77 comes with a version as well and is still
  // 410, so a run that is missing does not fall back to the version. The same run given twice
  // counts as two.
  const struct {
    const char* what;
    std::uint64_t report;
    std::string body;
    std::string answer;
  } cases[] = {
      {"a report never made", 99, pins(fmt::format(R"({{"datasetId":{},"version":1}})", w.unread)),
       R"(404 {"error":"notFound","message":"not found: report 99"})"},
      {"a dataset the report does not bind", w.board, pins(fmt::format(R"({{"datasetId":{},"version":1}})", w.unread)),
       fmt::format(R"(400 {{"error":"invalid","message":"the report does not bind dataset {}"}})", w.unread)},
      {"a dataset that does not read through", w.board, pins(fmt::format(R"({{"datasetId":{},"liveResults":["42"]}})", w.sales)),
       fmt::format(R"(400 {{"error":"invalid","message":"dataset {} is not read-through; only a read-through dataset has )"
                   R"(live results"}})",
                   w.sales)},
      {"two runs, the same one twice", w.board, pins(fmt::format(R"({{"datasetId":{},"liveResults":["42","42"]}})", l)),
       R"(400 {"error":"invalid","message":"a saved version pins one live result per dataset"})"},
      {"a blank run and no version", w.board, pins(fmt::format(R"({{"datasetId":{},"liveResults":["  "]}})", l)), neither},
      {"nothing named", w.board, pins(fmt::format(R"({{"datasetId":{}}})", l)), neither},
      {"a run whose version is gone", w.board, pins(fmt::format(R"({{"datasetId":{},"liveResults":["43"]}})", l)),
       R"(410 {"error":"liveResultExpired","message":"liveResultExpired: live result of run 43 has expired or does not exist"})"},
      {"a run nobody stored", w.board, pins(fmt::format(R"({{"datasetId":{},"liveResults":["77"],"version":1}})", l)),
       R"(410 {"error":"liveResultExpired","message":"liveResultExpired: live result of run 77 has expired or does not exist"})"},
      {"a version no longer kept", w.board, pins(fmt::format(R"({{"datasetId":{},"version":{}}})", l, gone)),
       fmt::format(R"(410 {{"error":"unavailable","message":"gone: dataset {} version {} is no longer available"}})", l, gone)},
      {"a good entry before a bad one", w.board,
       pins(fmt::format(R"({{"datasetId":{},"liveResults":["42"]}},{{"datasetId":{}}})", l, l)), neither},
      {"the options before the pins", w.board, R"({"source":"x","datasets":[{"datasetId":1}]})",
       R"(400 {"error":"invalid","message":"source is \"delivery\" or absent, not 'x'"})"},
  };
  // Raw texts taken before the first request, so that even a small change to the pins or the
  // catalog shows after the eleven refusals.
  const std::string pins_before = w.world.file(engine::dataset_pins_path(kWorkspace, w.live)).value_or("");
  const std::string catalog_before = w.world.file("u7/catalog.json").value_or("");
  for (const auto& c : cases) EXPECT_EQ(shown(w.post(c.report, c.body)), c.answer) << c.what;
  EXPECT_EQ(w.saved_versions_stored(), 0U);
  // The row with a good entry before a bad one matters here: pinning entry by entry would have
  // left the first one behind.
  EXPECT_EQ(w.world.file(engine::dataset_pins_path(kWorkspace, w.live)).value_or(""), pins_before);
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog_before) << "no saved version number taken";
}

TEST(SavedVersionCreate, ALiveResultOfADatasetTheEditorCannotViewIsRefusedAfterTheDatasetsOwnChecks) {
  if (!test::RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedVersionWorld w;
  engine::Engine& engine = *w.world.state.engine;
  constexpr std::uint64_t kBoardEditor = 40;
  // The grant is on Board alone, so the editor can view just those datasets that access finds
  // through Board.
  test::Seed(w.world).grant_report(w.board, kBoardEditor, core::AccessLevel::Edit);
  // Board's newest version binds Unread too, but its catalog entry, which access reads, still
  // names the version before: the save's catalog update lost every race.
  auto taken = w.world.run(engine::acquire_report_lock(engine, kWorkspace, w.board, 1, "You", "http", false));
  ASSERT_TRUE(taken) << taken.error().to_string();
  auto definition = core::json::parse_value(fmt::format(
      R"({{"reportName":"Board","kind":"printable","datasets":[{{"datasetId":{}}},{{"datasetId":{}}},{{"datasetId":{}}}]}})",
      w.sales, w.live, w.unread));
  ASSERT_TRUE(definition);
  // Far more races than the catalog update has attempts, so the save is certain to fail at that
  // step. They are set back to 0 right after it, or the requests below would be raced as well.
  w.world.lose_races("u7/catalog.json", 100);
  auto saved = w.world.run(engine::save_report(engine, kWorkspace, w.board, 1, 1, std::nullopt, std::move(*definition)));
  w.world.racing->races = 0;
  ASSERT_FALSE(saved);
  // The text is checked because only this failure leaves the wanted state, a new version stored
  // and the catalog behind it. Another error would mean that no version was written.
  ASSERT_EQ(saved.error().to_string(), "concurrent update: catalog for tenant 7");
  // Reads the stored version and not the catalog's entry, and confirms that it binds Unread.
  // Otherwise the cases would be refused as naming a dataset the report does not bind.
  auto current = w.world.run(engine::load_current_report(engine.store(), kWorkspace, w.board));
  ASSERT_TRUE(current) << current.error().to_string();
  ASSERT_EQ(current->manifest.dataset_ids, (std::vector<std::uint64_t>{w.sales, w.live, w.unread}));

  const test::Headers editor = w.world.person(kBoardEditor, {test::member_of(kWorkspace, core::AccountRole::Editor)});
  const std::string u = std::to_string(w.unread);
  const std::string refused = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  // Two runs, or nothing named, are a 400 for a dataset the caller may view. For Unread they are a
  // 403, so access is checked before the entry's choice is looked at. The Sales row shows the one
  // check that precedes it, whether the dataset reads through at all.
  const struct {
    const char* what;
    std::string datasets;
    std::string answer;
  } cases[] = {
      {"a run", fmt::format(R"([{{"datasetId":{},"liveResults":["42"]}}])", u), refused},
      {"a version", fmt::format(R"([{{"datasetId":{},"version":1}}])", u), refused},
      {"two runs", fmt::format(R"([{{"datasetId":{},"liveResults":["42","43"]}}])", u), refused},
      {"nothing named", fmt::format(R"([{{"datasetId":{}}}])", u), refused},
      {"a good pin of Live before", fmt::format(R"([{{"datasetId":{},"liveResults":["42"]}},{{"datasetId":{}}}])", w.live, u),
       refused},
      {"a dataset that does not read through, before its access", fmt::format(R"([{{"datasetId":{},"version":1}}])", w.sales),
       fmt::format(R"(400 {{"error":"invalid","message":"dataset {} is not read-through; only a read-through dataset has )"
                   R"(live results"}})",
                   w.sales)},
  };
  // Live is watched as well as Unread, because one case names a valid pin of Live first and that
  // pin must not remain after the refusal.
  const std::string pins_before = w.world.file(engine::dataset_pins_path(kWorkspace, w.unread)).value_or("");
  const std::string live_pins_before = w.world.file(engine::dataset_pins_path(kWorkspace, w.live)).value_or("");
  const std::string catalog_before = w.world.file("u7/catalog.json").value_or("");
  for (const auto& c : cases)
    EXPECT_EQ(shown(w.post(w.board, R"({"datasets":)" + c.datasets + "}", editor)), c.answer) << c.what;
  EXPECT_EQ(w.saved_versions_stored(), 0U);
  EXPECT_EQ(w.world.file(engine::dataset_pins_path(kWorkspace, w.unread)).value_or(""), pins_before);
  EXPECT_EQ(w.world.file(engine::dataset_pins_path(kWorkspace, w.live)).value_or(""), live_pins_before);
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog_before) << "no saved version number taken";

  // The counterpart to the refusals: the same editor and the same report, but a dataset the
  // catalog's entry names. It shows that the caller may save a version and was stopped only by
  // Unread.
  const core::test::HttpAnswer pinned =
      w.post(w.board, fmt::format(R"({{"datasets":[{{"datasetId":{},"liveResults":["42"]}}]}})", w.live), editor);
  ASSERT_EQ(pinned.status, 200) << "a dataset the editor views through Board: " << pinned.body;
  EXPECT_EQ(pinned_manifest(pinned, w.live), w.run_version);
  // Access is asked only of datasets the request makes a choice for. Left out of the request,
  // Unread gets its default pin although the editor cannot view it.
  EXPECT_EQ(pinned_manifest(pinned, w.unread), w.current_version(w.unread)) << "Unread itself is pinned, unchosen";
}

TEST(SavedVersionCreate, ADeletedReportIsNotFoundAndAReportOfNoDatasetsPinsNone) {
  SavedVersionWorld w;
  const std::uint64_t bare = test::Seed(w.world).report("Bare");
  const core::test::HttpAnswer answer = w.post(bare, R"({"name":"Empty"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The stored file is compared byte for byte as the `definition` member. If it is missing, the
  // fallback "none" cannot occur in the answer, so the check fails.
  const std::string definition = w.world.file(engine::report_version_path(kWorkspace, bare, 1)).value_or("none");
  // The searched text runs from the name to `createdBy` without a gap, which places the empty
  // `datasets` list between them: no datasets is written as an empty array and not left out.
  EXPECT_NE(answer.body.find(R"("name":"Empty","definitionVersion":1,"definition":)" + definition +
                             R"(,"datasets":[],"createdBy":1,)"),
            std::string::npos)
      << answer.body;
  // Deleted straight through the engine, so the route under test meets a report that did exist.
  // Its 404 has the same wording as that for a report never made.
  auto deleted = w.world.run(engine::delete_report(*w.world.state.engine, kWorkspace, bare, 1));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(shown(w.post(bare)),
            fmt::format(R"(404 {{"error":"notFound","message":"not found: report {}"}})", bare));
}

}  // namespace
}  // namespace tabrix::api::saved_version_create_test
