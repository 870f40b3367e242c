// The delivery routes over real HTTP, whole bodies in member order: a delivery pending before and
// at its waitUntil and failed just after, ready once every live result is read, ready without
// copies; a viewer shown only their own copies (none, for a viewer without one) while the status
// stays the delivery's; the copy file for its reader, refused to another viewer and handed to an
// editor, copy 7 not found, "PDF" and "xls" refused before access is asked or anything read, an
// expired delivery's files refused while the delivery still shows; the token file with its
// download name and its headers against caching, sniffing and active content, the same file for
// the same token twice, a name outside ASCII also as filename*; and the one refusal of a link for
// tokens of another form (read nowhere), a gone index, a re-rendered file, an expired delivery and
// a file no longer stored, while an index that does not read is a store error.
#include "routes/reports/deliveries.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "routes/reports/saved_version_read_world.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::deliveries_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::member_of;
using test::route_answers::shown;
using test::saved_version_reads::delivery_token;
using test::saved_version_reads::kEditor;
using test::saved_version_reads::kRowless;
using test::saved_version_reads::kViewer;
using test::saved_version_reads::kWorkspace;
using test::saved_version_reads::SavedVersionReadWorld;

// Status line and body together, in the form shown() gives an answer. The tests compare each
// refused link with this one text, so a cause that answered with its own wording or status would
// fail here.
const std::string kLinkRefused = R"(404 {"error":"notFound","message":"this download link has expired or isn't valid"})";

// Expected bodies take their times through the same writer from the instants in the doc, so they
// hold wherever the engine's clock happens to start.
std::string rfc3339(const core::UtcDateTime& time) {
  std::string text;
  core::write_rfc3339(text, time);
  return text;
}

// sys_days gives midnight UTC and the hours and minutes are added to it, so at(2024, 3, 5, 23, 40)
// is 2024-03-05T23:40:00Z.
core::UtcDateTime at(int year, unsigned month, unsigned day, int hour, int minute) {
  return core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{year} / month / day} +
                                          std::chrono::hours(hour) + std::chrono::minutes(minute));
}

// The detour through sys_time is what allows plain duration arithmetic; value() is taken
// unchecked, so the instant must be one that sys_time can express.
core::UtcDateTime later(const core::UtcDateTime& time, std::chrono::nanoseconds by) {
  return core::UtcDateTime::from_sys_time(time.to_sys_time().value() + by);
}

// The sheet count of 1 and the render time 23:40 are fixed here and spelled out again as literals
// in copy_one() and copy_two(), so a change here must be made there too.
core::DeliveryFile file_of(char token, std::uint64_t bytes) {
  return core::DeliveryFile{bytes, 1, at(2024, 3, 5, 23, 40), delivery_token(token)};
}

/// The world of the delivery routes: "Board"'s delivery whose copy 1 (for the viewer) reads run 42
/// of "Live", which the delivery has pinned, and copy 2 (for user 9) run 77, never read; each copy
/// rendered to a pdf, copy 1 also to an xlsx.
struct DeliveryWorld : SavedVersionReadWorld {
  // The order matters: the info is filled first, delivery() turns it into a saved version, the
  // dataset entry is completed on the returned doc, and that doc is stored once more. The ids in
  // the expected bodies come from the result, not from constants.
  DeliveryWorld() {
    core::DeliveryInfo info;
    info.subscription_id = 12;
    // Sixty seconds ahead of the engine's clock, so that a test advancing by exactly 60s stands on
    // the deadline itself.
    info.wait_until = later(now(), 60s);
    info.copies[1].reader_user_id = kViewer;
    info.copies[1].parameters.insert("region", "North");
    info.copies[1].live_results[live] = "42";
    info.copies[1].files["pdf"] = file_of('a', 11);
    info.copies[1].files["xlsx"] = file_of('x', 11);
    info.copies[2].reader_user_id = 9;
    info.copies[2].live_results[live] = "77";
    info.copies[2].files["pdf"] = file_of('b', 11);
    doc = delivery(board, info);
    // Both runs are listed here, yet the first test still gets "pending" for run 77: the list
    // alone doesn't make a live result count as read, a pin on the dataset does.
    doc.datasets.at(2).more_live = {{"42", 0}, {"77", 0}};
    // The change to more_live exists only in this local doc until it is stored again.
    put(doc);
    id = std::to_string(doc.saved_version_id);
  }

  // Read from the engine, so it follows each engine_clock->advance() and agrees with the time the
  // routes judge by.
  core::UtcDateTime now() { return engine::utc_now(*world.state.engine); }

  // `rest` lands between the delivery id and the query: "" asks for the delivery itself,
  // "/copies/1/files/pdf" for one file of it. Without other headers the caller is the launch key,
  // which sees both copies.
  core::test::HttpAnswer get(const std::string& rest, const Headers& headers = RouteWorld::launch_key(),
                             const std::string& query = "?owner=7") {
    return world.http("GET", fmt::format("/v1/reports/{}/deliveries/{}{}{}", board, id, rest, query), headers);
  }
  // Sent without any headers, so the token in the path is all the request has to show.
  core::test::HttpAnswer by_token(const std::string& token) {
    return world.http("GET", "/v1/deliveries/files/" + token);
  }

  /// The view's members before its status.
  std::string head() const {
    // Ends in a comma, ready for the status and copies that a test appends. Since expiresAt is
    // written as null, it fits the delivery only as long as no expiry is set on `doc`.
    return fmt::format(R"({{"deliveryId":{},"reportId":{},"name":"Daily","createdBy":1,"createdAt":"{}",)"
                       R"("expiresAt":null,"subscriptionId":12,"waitUntil":"{}",)",
                       id, board, rfc3339(doc.created_at), rfc3339(doc.delivery->wait_until));
  }
  // Ready by default because run 42 counts as read from the start: copy 1 stays ready while the
  // delivery as a whole moves from pending to failed to ready.
  std::string copy_one(std::string_view status = "ready") const {
    return fmt::format(
        R"({{"copyId":1,"status":"{}","error":"","readerUserId":4,"parameters":{{"region":"North"}},)"
        R"("liveResults":{{"{}":"42"}},"files":{{"pdf":{{"bytes":11,"sheets":1,"renderedAt":"2024-03-05T23:40:00Z",)"
        R"("token":"{}"}},"xlsx":{{"bytes":11,"sheets":1,"renderedAt":"2024-03-05T23:40:00Z","token":"{}"}}}}}})",
        status, live, delivery_token('a'), delivery_token('x'));
  }
  // The status has no default, since it follows run 77 and changes during the tests; `error` is
  // filled only for the failed case. The parameters are empty because the constructor sets none
  // for this copy.
  std::string copy_two(std::string_view status, std::string_view error = "") const {
    return fmt::format(
        R"({{"copyId":2,"status":"{}","error":"{}","readerUserId":9,"parameters":{{}},"liveResults":{{"{}":"77"}},)"
        R"("files":{{"pdf":{{"bytes":11,"sheets":1,"renderedAt":"2024-03-05T23:40:00Z","token":"{}"}}}}}})",
        status, error, live, delivery_token('b'));
  }

  // The tests' own copy of the stored saved version. Editing it changes nothing for the routes
  // until put(doc) is called.
  core::SavedVersionDoc doc;
  // Kept as text because it goes into paths and into the expected messages.
  std::string id;
};

// One world is carried through all the states, so the steps depend on their order: the clock only
// moves forward, and the pin is added after the deadline has gone by.
TEST(DeliveryRoutes, ADeliveryIsPendingUpToItsWaitAndFailedAfterItReadyOnceEveryLiveResultIsRead) {
  DeliveryWorld w;
  const std::string pending = "200 " + w.head() + R"("status":"pending","copies":[)" + w.copy_one() + "," +
                              w.copy_two("pending") + "]}";
  EXPECT_EQ(shown(w.get("")), pending);
  // The clock now equals waitUntil exactly, and the answer must not change: the deadline still
  // belongs to the waiting time.
  w.world.engine_clock->advance(60s);
  EXPECT_EQ(shown(w.get("")), pending) << "at waitUntil itself";
  // A single nanosecond past the deadline is enough, so the comparison must not round to seconds.
  w.world.engine_clock->advance(1ns);
  // The copy's error names the dataset and the run that is lacking. Copy 1, whose run 42 was read,
  // keeps its ready status and an empty error.
  const std::string missing = fmt::format("The live data was not read in time: dataset {} (run 77).", w.live);
  EXPECT_EQ(shown(w.get("")), "200 " + w.head() + R"("status":"failed","copies":[)" + w.copy_one() + "," +
                                  w.copy_two("failed", missing) + "]}");

  // Run 77 read for the delivery: its result pinned under the run, kept for the saved version.
  const std::uint64_t version = w.doc.datasets.at(2).manifest_version;
  // Only the dataset's pins are changed; the saved version isn't stored again.
  ASSERT_TRUE(w.world.run(engine::update_dataset_pins(*w.world.state.engine, kWorkspace, w.live, [&](core::Pins& p) {
    p.runs["77"] = version;
  })));
  // Ready although waitUntil has passed. So "failed" is not a final state kept in the document:
  // the status is worked out from the pins and the clock when asked, and a late result still
  // completes the delivery.
  EXPECT_EQ(shown(w.get("")), "200 " + w.head() + R"("status":"ready","copies":[)" + w.copy_one() + "," +
                                  w.copy_two("ready") + "]}");

  // With no copies there is no live result to wait for, so the delivery is ready at once. The
  // subscription id is left unset and shows as 0.
  core::DeliveryInfo empty;
  empty.wait_until = w.now();
  const core::SavedVersionDoc none = w.delivery(w.board, empty, "Empty");
  // Written out in full because get() and head() are tied to the id and name of the world's own
  // delivery.
  EXPECT_EQ(shown(w.world.http("GET", fmt::format("/v1/reports/{}/deliveries/{}?owner=7", w.board,
                                                  none.saved_version_id), RouteWorld::launch_key())),
            fmt::format(R"(200 {{"deliveryId":{},"reportId":{},"name":"Empty","createdBy":1,"createdAt":"{}",)"
                        R"("expiresAt":null,"subscriptionId":0,"waitUntil":"{}","status":"ready","copies":[]}})",
                        none.saved_version_id, w.board, rfc3339(none.created_at), rfc3339(empty.wait_until)));
}

TEST(DeliveryRoutes, BelowEditACallerSeesOnlyTheirOwnCopiesWhileTheStatusStaysTheDeliverys) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DeliveryWorld w;
  const std::string status = R"("status":"pending","copies":[)";
  // What a caller with edit access sees: both copies in ascending order of copy id, of which only
  // the second is pending.
  const std::string every = w.copy_one() + "," + w.copy_two("pending");
  // The first row tells the two statuses apart: the viewer's single copy is ready, yet the
  // delivery around it must still say pending because of copy 2, which that viewer isn't shown.
  // The second row expects an empty list, not a refusal.
  const struct {
    const char* who;
    Headers headers;
    std::string copies;
  } cases[] = {
      {"the viewer of copy 1", w.world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)}), w.copy_one()},
      {"a viewer without a copy", w.world.person(kRowless, {member_of(kWorkspace, AccountRole::Viewer)}), ""},
      {"an editor granted edit", w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)}), every},
      {"an admin", w.world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), every},
      {"the launch key", RouteWorld::launch_key(), every},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(w.get("", c.headers)), "200 " + w.head() + status + c.copies + "]}") << c.who;

  // User 21 is a member of the workspace but has no access to this report, which is refused
  // outright rather than answered with an empty list of copies.
  EXPECT_EQ(shown(w.get("", w.world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}))),
            R"(403 {"error":"forbidden","message":"no permission on this item"})");
  // Here 77 is a saved version id that doesn't exist, unrelated to run 77; the message therefore
  // speaks of a saved version, not of a delivery.
  EXPECT_EQ(shown(w.world.http("GET", fmt::format("/v1/reports/{}/deliveries/{}?owner=7", w.board, 77),
                               RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"not found: saved version 77"})");
  // Two ways for an existing saved version not to be a delivery of the report asked for: one
  // without delivery data, and a real delivery requested under another report. The launch key is
  // used so that access can't be the reason for the refusal.
  const std::uint64_t plain = w.saved_version(w.board, "Plain").saved_version_id;
  const std::uint64_t side = test::Seed(w.world).report("Side", {w.sales});
  for (const auto& [report, delivery] : {std::pair{w.board, plain}, std::pair{side, w.doc.saved_version_id}})
    EXPECT_EQ(shown(w.world.http("GET", fmt::format("/v1/reports/{}/deliveries/{}?owner=7", report, delivery),
                                 RouteWorld::launch_key())),
              fmt::format(R"(404 {{"error":"notFound","message":"not found: delivery {}"}})", delivery));
}

// The reader of copy 1 and an editor ask for the same kinds of file; then the clock is moved onto
// the expiry, which must close both ways to a file while the delivery itself can still be read.
TEST(DeliveryRoutes, ACopysFileGoesToItsReaderOrAnEditorAndAnExpiredDeliverysFilesAreRefused) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  DeliveryWorld w;
  const Headers viewer = w.world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)});
  const Headers editor = w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)});
  const std::string copy_seven = R"(404 {"error":"notFound","message":"copy 7 of delivery )" + w.id + "\"}";
  // The viewer gets 404 for copy 7 but 403 for copy 2, so the copy is looked up before its reader
  // is compared. The format copy 2 wasn't rendered to is asked for by an editor, who passes that
  // comparison and so reaches the lookup of the file.
  const struct {
    const char* who;
    Headers headers;
    std::string rest;
    std::string answer;
  } cases[] = {
      {"the reader", viewer, "/copies/1/files/pdf", "200 " + delivery_token('a') + " bytes"},
      {"the reader's xlsx", viewer, "/copies/1/files/xlsx", "200 " + delivery_token('x') + " bytes"},
      {"another reader's copy", viewer, "/copies/2/files/pdf",
       R"(403 {"error":"forbidden","message":"needs edit permission"})"},
      {"an editor", editor, "/copies/2/files/pdf", "200 " + delivery_token('b') + " bytes"},
      {"a copy the delivery lacks", viewer, "/copies/7/files/pdf", copy_seven},
      {"a format not rendered", editor, "/copies/2/files/xlsx",
       R"(404 {"error":"notFound","message":"not found: the xlsx file of copy 2 of delivery )" + w.id + "\"}"},
      {"no view on the report", w.world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}),
       "/copies/1/files/pdf", R"(403 {"error":"forbidden","message":"no permission on this item"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(w.get(c.rest, c.headers)), c.answer) << c.who;

  // The format is looked at before anything else.
  const Headers stranger = w.world.person(27, {member_of(8, AccountRole::Owner)});
  const std::string bad_format = R"(400 {"error":"invalid","message":"format is pdf or xlsx"})";
  for (const char* format : {"PDF", "xls", "Xlsx"}) {
    // The count is taken just before the request, so an equal count afterwards shows that the
    // refusal came without a read. "Xlsx" is among the formats because the match is
    // case-sensitive.
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.get(std::string("/copies/7/files/") + format, stranger)), bad_format) << format;
    EXPECT_EQ(w.world.reads(), reads) << format;
  }

  // The expiry is set on the local doc and stored, and the file is fetched once before the clock
  // moves, so that the later refusal can only come from the expiry.
  w.doc.expires_at = later(w.now(), 10s);
  w.put(w.doc);
  EXPECT_EQ(w.get("/copies/1/files/pdf", viewer).status, 200);
  // Now equal to expiresAt, and already too late. The edge is the opposite of waitUntil's, where
  // the instant itself still counts as in time.
  w.world.engine_clock->advance(10s);
  EXPECT_EQ(shown(w.get("/copies/1/files/pdf", viewer)),
            R"(404 {"error":"notFound","message":"not found: the pdf file of copy 1 of delivery )" + w.id + "\"}");
  // The token route gives the general refusal, where the copy's route above names the file and the
  // delivery.
  EXPECT_EQ(shown(w.by_token(delivery_token('a'))), kLinkRefused);
  const core::test::HttpAnswer still = w.get("");
  EXPECT_EQ(still.status, 200);
  EXPECT_NE(still.body.find(R"("expiresAt":")" + rfc3339(*w.doc.expires_at) + "\""), std::string::npos) << still.body;
}

// An absent header becomes "(none)", so that it shows up as a readable mismatch instead of an
// access to an empty optional.
std::string header_of(const core::test::HttpAnswer& answer, std::string_view name) {
  return answer.field(name).value_or("(none)");
}

TEST(DeliveryRoutes, ATokenOpensItsFileAsADownloadAnyNumberOfTimes) {
  DeliveryWorld w;
  w.doc.name = "Sales: Q1/Q2, final?";
  // An empty definition has no reportName, so the download takes its name from the saved version's
  // own name.
  w.doc.definition = core::json::Value(core::json::Object{});
  // The date in the file name comes from this instant, not from the files' render time or from the
  // day of the download.
  w.doc.created_at = at(2024, 3, 5, 23, 30);
  w.put(w.doc);
  // The second round would fail if opening a link used it up.
  for (int time = 0; time < 2; ++time) {
    const core::test::HttpAnswer pdf = w.by_token(delivery_token('a'));
    EXPECT_EQ(shown(pdf), "200 " + delivery_token('a') + " bytes");
    EXPECT_EQ(header_of(pdf, "content-type"), "application/pdf");
    // The colon, slash, comma and question mark are dropped without a replacement, so "Q1/Q2"
    // closes up to "Q1Q2"; the spaces inside the name stay, and the creation date is added after
    // one more.
    EXPECT_EQ(header_of(pdf, "content-disposition"), R"(attachment; filename="Sales Q1Q2 final 2024-03-05.pdf")");
    EXPECT_EQ(header_of(pdf, "cache-control"), "private, no-store");
    EXPECT_EQ(header_of(pdf, "x-content-type-options"), "nosniff");
    EXPECT_EQ(header_of(pdf, "content-security-policy"), "default-src 'none'; sandbox");
  }

  // The definition's report name comes first; outside ASCII it is also given whole as filename*.
  w.doc.definition = core::json::Value(core::json::Object{{"reportName", "Продажи\t2024"}});
  w.put(w.doc);
  const core::test::HttpAnswer xlsx = w.by_token(delivery_token('x'));
  EXPECT_EQ(shown(xlsx), "200 " + delivery_token('x') + " bytes");
  EXPECT_EQ(header_of(xlsx, "content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The plain filename has one underscore for each character outside ASCII: seven for the seven
  // letters, although they take fourteen bytes. filename* holds the UTF-8 bytes percent-encoded,
  // with the space before the date as %20.
  EXPECT_EQ(header_of(xlsx, "content-disposition"),
            R"(attachment; filename="_______2024 2024-03-05.xlsx"; filename*=UTF-8'')"
            "%D0%9F%D1%80%D0%BE%D0%B4%D0%B0%D0%B6%D0%B82024%202024-03-05.xlsx");
  EXPECT_EQ(header_of(xlsx, "cache-control"), "private, no-store");
  EXPECT_EQ(header_of(xlsx, "content-security-policy"), "default-src 'none'; sandbox");
}

TEST(DeliveryRoutes, EveryTokenThatOpensNothingGetsTheOneRefusalAndOneOfAnotherFormIsReadNowhere) {
  DeliveryWorld w;
  const std::string good = delivery_token('a');
  // Variations on a good token: one character short, one too many, and the right length but with a
  // character outside the accepted set. "%2F" and "%2B" arrive percent-encoded and must be refused
  // just as well.
  const std::vector<std::string> malformed = {
      good.substr(1), good + "A", good.substr(1) + "+", good.substr(1) + "=", good.substr(1) + "%2F",
      good.substr(1) + "%2B", good.substr(1) + ".", std::string(43, '~'), "",
  };
  for (const std::string& token : malformed) {
    const int reads = w.world.reads();
    const core::test::HttpAnswer answer = w.by_token(token);
    // With an empty token the path ends at the slash, so only the status is checked and not the
    // refusal's text.
    if (token.empty()) {
      EXPECT_EQ(answer.status, 404) << "no token at all";
      continue;
    }
    EXPECT_EQ(shown(answer), kLinkRefused) << token;
    // An unchanged count shows that the form is judged before any index is looked up.
    EXPECT_EQ(w.world.reads(), reads) << token;
  }

  // Well formed, but opening nothing.
  EXPECT_EQ(shown(w.by_token(std::string(43, 'Z'))), kLinkRefused) << "no index";
  // Only the index is removed; the delivery and its rendered file remain, but the token no longer
  // leads to them.
  std::filesystem::remove(w.world.folder.path() / *core::download_index_path(delivery_token('b')));
  EXPECT_EQ(shown(w.by_token(delivery_token('b'))), kLinkRefused) << "a gone index";
  // The copy now records another token for its xlsx file. Finding the delivery and the copy isn't
  // enough: the token used must also be the one recorded there.
  w.doc.delivery->copies.at(1).files.at("xlsx").token = delivery_token('y');
  w.put(w.doc);
  EXPECT_EQ(shown(w.by_token(delivery_token('x'))), kLinkRefused) << "re-rendered with a new token";
  // The index and the copy still agree on the token, so this refusal arises only when the file
  // itself is fetched.
  std::filesystem::remove(w.world.folder.path() / ("u7/delivery-files/" + w.id + "/1.pdf"));
  EXPECT_EQ(shown(w.by_token(delivery_token('a'))), kLinkRefused) << "the stored file gone";

  // An index pointing at a saved version that is gone, or at a copy the delivery lacks.
  const auto point = [&](char token, core::DownloadIndex index) {
    ASSERT_TRUE(w.world.run(store::put_json(w.world.documents, *core::download_index_path(delivery_token(token)), index)));
  };
  // The fields are the workspace, the saved version, the copy and the format; no saved version 99
  // exists here.
  point('m', core::DownloadIndex{kWorkspace, 99, 1, "pdf"});
  EXPECT_EQ(shown(w.by_token(delivery_token('m'))), kLinkRefused) << "no saved version";
  point('n', core::DownloadIndex{kWorkspace, w.doc.saved_version_id, 5, "pdf"});
  EXPECT_EQ(shown(w.by_token(delivery_token('n'))), kLinkRefused) << "no such copy";

  // An index that does not read is the store's fault, not a refused link.
  const std::string index = *core::download_index_path(delivery_token('q'));
  ASSERT_TRUE(w.world.run(w.world.documents.put_object(index, "{\"tenantId\":7}")));
  const core::test::HttpAnswer broken = w.by_token(delivery_token('q'));
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_NE(broken.body.find(index), std::string::npos) << broken.body;
}

TEST(DeliveryFileName, KeepsTheNameWithoutUnsafeCharactersCutAndTrimmed) {
  // The half hour before midnight UTC makes a shift to a zone further east visible as a different
  // date.
  const core::UtcDateTime created = at(2024, 3, 5, 23, 30);
  const std::string hundred(100, 'a');
  // Names are cut to 80 characters before the date and extension are added.
  const std::string eighty(80, 'a');
  // The cut comes before the last trim: 78 letters, two spaces and "bb" are cut after the spaces,
  // which then go too, leaving 78 letters. It counts characters, not bytes: 79 letters and "é" are
  // 80 characters in 81 bytes, and "é" stays whole. Wide and no-break spaces are trimmed like
  // plain ones, and a name with nothing left becomes "Report".
  const struct {
    std::string name;
    std::string format;
    std::string file;
  } cases[] = {
      {"Sales: Q1/Q2, final?", "pdf", "Sales Q1Q2 final 2024-03-05.pdf"},
      {" ?*| ", "xlsx", "Report 2024-03-05.xlsx"},
      {"", "pdf", "Report 2024-03-05.pdf"},
      {hundred, "pdf", eighty + " 2024-03-05.pdf"},
      {eighty + "     ", "pdf", eighty + " 2024-03-05.pdf"},
      {std::string(78, 'a') + "  bb", "pdf", std::string(78, 'a') + " 2024-03-05.pdf"},
      {"North\tSouth\r\nEast", "pdf", "NorthSouthEast 2024-03-05.pdf"},
      {"a\\b\"c<d>e'f;g\x7f" "h\xc2\x85i\xc2\x9fj", "pdf", "abcdefghij 2024-03-05.pdf"},
      {"Продажи", "pdf", "Продажи 2024-03-05.pdf"},
      {"\xe2\x80\x83" "Board\xc2\xa0", "pdf", "Board 2024-03-05.pdf"},
      {std::string(79, 'a') + "é" + "zz", "pdf", std::string(79, 'a') + "é 2024-03-05.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.name, created, c.format), c.file) << c.name;
  // One second before the new year in UTC still gives the old year's date, so the time is cut off
  // and not rounded.
  EXPECT_EQ(download_file_name("Board", later(at(2024, 12, 31, 23, 59), 59s), "pdf"), "Board 2024-12-31.pdf");
}

}  // namespace
}  // namespace tabrix::api::deliveries_test
