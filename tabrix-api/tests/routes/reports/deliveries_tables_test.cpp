// The delivery and storage routes in the tables every route keeps, over real HTTP: the gates for
// every kind of caller (view on the report for a delivery, the copies cut below edit; the copy's
// reader or edit for another reader's file; membership for the storage figures); the extractors'
// refusals in their order (the report id, the delivery id, the copy, then the query, and only then
// the format); and the whole delivery and storage answers against their goldens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "routes/golden_text.hpp"
#include "routes/reports/saved_version_read_world.hpp"
#include "tabrix-core/report/delivery.hpp"

namespace tabrix::api::deliveries_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::saved_version_reads::delivery_token;
using test::saved_version_reads::kEditor;
using test::saved_version_reads::kManager;
using test::saved_version_reads::kViewer;
using test::saved_version_reads::kWorkspace;
using test::saved_version_reads::SavedVersionReadWorld;

/// "Board"'s delivery with copy 1 for the viewer and copy 2 for user 9, each rendered to a pdf.
struct DeliveryTablesWorld : SavedVersionReadWorld {
  // Builds the delivery in memory and stores it once at the end. The two copies differ in reader,
  // live result and file token, so an answer shows which copy it came from.
  DeliveryTablesWorld() {
    core::DeliveryInfo info;
    info.subscription_id = 12;
    // Fixed dates, here and for `rendered`, keep the golden answer of the delivery the same from
    // run to run.
    info.wait_until = core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
    const core::UtcDateTime rendered =
        core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{2029} / 6 / 30});
    // Indexing creates the copy, and its key is the number that the file route takes as
    // `/copies/1`.
    info.copies[1].reader_user_id = kViewer;
    info.copies[1].parameters.insert("region", "North");
    info.copies[1].live_results[live] = "42";
    info.copies[1].files["pdf"] = core::DeliveryFile{2048, 1, rendered, delivery_token('a')};
    info.copies[2].reader_user_id = 9;
    info.copies[2].live_results[live] = "77";
    info.copies[2].files["pdf"] = core::DeliveryFile{4096, 2, rendered, delivery_token('b')};
    doc = delivery(board, info);
    // Lists the same two texts, "42" and "77", that the copies hold as live results. It is set
    // before `put` so that the stored document has it; `at` throws if the document has no dataset
    // 2.
    doc.datasets.at(2).more_live = {{"42", 0}, {"77", 0}};
    put(doc);
  }
  // `rest` follows the delivery id, so an empty one asks for the delivery itself and
  // "/copies/1/files/pdf" for a file of it. `query` brings its own question mark.
  core::test::HttpAnswer get(const std::string& rest, const Headers& headers = RouteWorld::launch_key(),
                             const std::string& query = "?owner=7") {
    return world.http("GET", fmt::format("/v1/reports/{}/deliveries/{}{}{}", board, doc.saved_version_id, rest, query),
                      headers);
  }
  // Kept after storing because `get` takes the delivery id of its path from it.
  core::SavedVersionDoc doc;
};

// Counts the key in the raw JSON text, resuming one character past each match: a body showing
// copies 1 and 2 gives 2, one without copies gives 0.
std::size_t copies_shown(const std::string& body) {
  std::size_t count = 0;
  for (std::size_t at = body.find(R"("copyId":)"); at != std::string::npos; at = body.find(R"("copyId":)", at + 1))
    ++count;
  return count;
}

// Each caller makes four requests: the delivery, copy 1's file, copy 2's file and the storage
// figures. The first two share one expected refusal, as view on the report decides both for the
// callers here.
TEST(DeliveryTables, ADeliveryNeedsViewAnotherReadersFileEditAndTheStorageFiguresMembership) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DeliveryTablesWorld w;
  // A reference, so the tokens are minted in the same world that later answers the requests.
  RouteWorld& world = w.world;
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // An empty `view` or `other_reader` means admitted, while a refusal is written out in full.
  // `copies` is compared only when `view` is empty, so refused rows carry 0.
  struct Case {
    const char* who;
    Headers headers;
    std::string view;          ///< the delivery and copy 1's file; empty: admitted
    std::size_t copies;        ///< the copies the delivery shows when admitted
    std::string other_reader;  ///< copy 2's file
    bool member;               ///< the storage figures are answered
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), no_permission, 0, no_permission, true},
      {"a guest granted view, copy 1's reader", world.person(kViewer, {member_of(kWorkspace, AccountRole::Guest)}), "",
       1, needs_edit, true},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), no_permission, 0, no_permission,
       true},
      {"a viewer granted view, copy 1's reader", world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)}),
       "", 1, needs_edit, true},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), no_permission, 0, no_permission,
       true},
      {"an editor granted edit", world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)}), "", 2, "", true},
      {"a manager granted manage", world.person(kManager, {member_of(kWorkspace, AccountRole::Manager)}), "", 2, "",
       true},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_permission, 0, no_permission, true},
      {"a member through tenants only granted edit", world.person(kEditor, {}, {kWorkspace}), "", 2, "", true},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, 0,
       not_member, false},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), "", 2, "", true},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), "", 2, "", true},
      {"the launch key", RouteWorld::launch_key(), "", 2, "", true},
  };
  for (const Case& c : cases) {
    const core::test::HttpAnswer view = w.get("", c.headers);
    const core::test::HttpAnswer own = w.get("/copies/1/files/pdf", c.headers);
    if (c.view.empty()) {
      EXPECT_EQ(view.status, 200) << c.who << ": " << view.body;
      // A caller with view alone is shown copy 1 and not user 9's, hence 1; a caller with edit is
      // shown both, hence 2.
      EXPECT_EQ(copies_shown(view.body), c.copies) << c.who << ": " << view.body;
      // The file's token comes back in its content, so this proves that copy 1's file was served
      // and not copy 2's.
      EXPECT_EQ(shown(own), "200 " + delivery_token('a') + " bytes") << c.who;
    } else {
      EXPECT_EQ(shown(view), c.view) << c.who;
      EXPECT_EQ(shown(own), c.view) << c.who;
    }
    // Copy 2 belongs to user 9, so copy 1's reader, just admitted to a file of the same delivery,
    // gets the edit refusal here. A caller without view still gets the "no permission" answer.
    const std::string other = shown(w.get("/copies/2/files/pdf", c.headers));
    EXPECT_EQ(other, c.other_reader.empty() ? "200 " + delivery_token('b') + " bytes" : c.other_reader) << c.who;
    // No report is named here, so report grants play no part: a guest refused the delivery still
    // gets 200, and the owner of workspace 8 is refused.
    const core::test::HttpAnswer storage = world.http("GET", "/v1/storage?owner=7", c.headers);
    if (c.member)
      EXPECT_EQ(storage.status, 200) << c.who << ": " << storage.body;
    else
      EXPECT_EQ(shown(storage), not_member) << c.who;
  }
}

// Most targets carry several faults at once, and the answer must name the one checked first. The
// first row has a bad report id, delivery id, copy, format and owner, and is refused for `id`
// alone.
TEST(DeliveryTables, TheExtractorsRefuseInTheirOrder) {
  DeliveryTablesWorld w;
  const std::string files = "/copies/1/files/";
  // 4294967296 is 2^32, one past the largest 32-bit value, so it is "too large", while -1 fails on
  // its sign as an invalid digit. A repeated field is refused even when both values agree, as with
  // `sheets=1&sheets=1`.
  const struct {
    const char* what;
    std::string target;
    std::string answer;
  } cases[] = {
      {"a bad report id", "/v1/reports/x/deliveries/y/copies/z/files/PDF?owner=x",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a bad delivery id", "/v1/reports/1/deliveries/y?owner=x",
       "400 Failed to deserialize the path: `did`: invalid digit found in string"},
      {"a bad delivery id of a file", "/v1/reports/1/deliveries/y/copies/z/files/PDF?owner=x",
       "400 Failed to deserialize the path: `did`: invalid digit found in string"},
      {"a copy past 32 bits", "/v1/reports/1/deliveries/1/copies/4294967296/files/PDF?owner=x",
       "400 Failed to deserialize the path: `copy`: number too large to fit in target type"},
      {"a copy that is no number", "/v1/reports/1/deliveries/1/copies/-1/files/pdf",
       "400 Failed to deserialize the path: `copy`: invalid digit found in string"},
      {"owner twice on the delivery", "/v1/reports/1/deliveries/1?owner=7&owner=8",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice on a file, before the format", "/v1/reports/1/deliveries/1/copies/1/files/PDF?owner=7&owner=8",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"sheets that is no number", "/v1/reports/1/deliveries/1/copies/1/files/PDF?sheets=x",
       "400 Failed to deserialize query string: sheets: invalid digit found in string"},
      {"sheets twice", "/v1/reports/1/deliveries/1/copies/1/files/pdf?sheets=1&sheets=1",
       "400 Failed to deserialize query string: duplicate field `sheets`"},
      {"a bad owner of the storage figures", "/v1/storage?owner=x",
       "400 Failed to deserialize query string: owner: invalid digit found in string"},
  };
  // The launch key passes the gates, so a refusal here comes from reading the request and not from
  // permissions.
  for (const auto& c : cases)
    EXPECT_EQ(shown(w.world.http("GET", c.target, RouteWorld::launch_key())), c.answer) << c.what;
  // `sheets` selects nothing: any count gives the same file.
  EXPECT_EQ(shown(w.get(files + "pdf", RouteWorld::launch_key(), "?sheets=4294967295&owner=7")),
            "200 " + delivery_token('a') + " bytes");
}

// The delivery is compared before the catalog is edited, so the stored sizes set below are there
// for the storage answer alone.
TEST(DeliveryTables, TheWholeDeliveryAndStorageAnswersAreTheirGoldens) {
  DeliveryTablesWorld w;
  test::expect_golden_answer("delivery_view.json", w.get(""));
  Seed(w.world).catalog([](core::Catalog& c) {
    // Sizes derived from the id give each dataset its own figure, such as 2000 for id 2, so
    // swapped entries would show in the golden. `summary` must bind by reference for the change to
    // reach the catalog.
    for (auto& [id, summary] : c.datasets) summary.stored_bytes = 1000 * id;
  });
  test::expect_golden_answer("storage_summary.json", w.world.http("GET", "/v1/storage?owner=7", RouteWorld::launch_key()));
}

}  // namespace
}  // namespace tabrix::api::deliveries_tables_test
