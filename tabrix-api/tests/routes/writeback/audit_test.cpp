// The write-back audit routes over real HTTP, with the month files read back from the data folder:
// one post of 20,000 entries (made once, shared by the cases that read it) and one refused entry
// more, the pages that `next` walks against the files, the page sizes and the filters; the bounds
// and dates refused; the extractors in their order and the body limit at its edge; a reader limited
// by row access getting others' values withheld (the golden), and the role gates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/writeback/audit.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::writeback_audit_route_test {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::string_view kActionA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kActionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::int64_t kJanuary2024 = 1'704'067'200;  // 2024-01-01T00:00:00Z
// Exactly as many as one post may carry, so the shared post also tests the upper bound. At ten
// minutes each the entries run from 1 January to 21:10 on 18 May 2024, in runs 1 to 200.
constexpr int kPosted = 20'000;
// Entry 8783 would fall at 23:50 on 1 March; it stands at the last instant a date's `to` keeps.
constexpr int kLastOfMarchFirst = 8783;
// Has to name each month the entries fall in, newest first: `stored_newest_first` reads these
// files and no others, and its result depends on this order.
const std::vector<std::string> kMonths = {"2024-05", "2024-04", "2024-03", "2024-02", "2024-01"};

/// The write-back service's headers: the launch key, "x-requested-with: qzd" and a JSON body.
Headers service() {
  Headers h = RouteWorld::launch_key();
  h.emplace_back("x-requested-with", "qzd");
  return test::with_json(std::move(h));
}

// `query` follows the owner parameter, so it starts with "&" and comes percent-encoded; a plus
// sign in an offset is written %2B.
std::string audit_target(std::uint64_t dataset, std::string_view query = "") {
  return fmt::format("/v1/datasets/{}/writeback/audit?owner=7{}", dataset, query);
}

/// Entry `n` of the big post: ten minutes after entry n − 1 from 2024-01-01, run n / 100 + 1,
/// invoker 10 + n % 4, action A for odd n and B for even, key {"n": n}.
std::string numbered_entry(int n) {
  // Moving entry 8783 to the day's last millisecond keeps the times rising, since entry 8784 falls
  // at midnight of 2 March.
  std::string at;
  if (n == kLastOfMarchFirst)
    at = "2024-03-01T23:59:59.999Z";
  else
    core::write_rfc3339(at, *core::UtcDateTime::from_unix_seconds(kJanuary2024 + 600LL * n));
  // Members and spacing are those of the stored lines, as the paging test compares them as text.
  // The remainder n % 100 is the row's position inside its run: entry 8701 is row 1 of run 88, by
  // user 11, with action A.
  return fmt::format(R"({{"runId":{},"at":"{}","invokerUserId":{},"authorUserId":2,"actionId":"{}",)"
                     R"("operation":"update","target":"qvql","rowIndex":{},"key":{{"n":{}}},"outcome":"ok",)"
                     R"("affected":1}})",
                     n / 100 + 1, at, 10 + n % 4, n % 2 ? kActionA : kActionB, n % 100, n);
}

// Puts a comma before each entry but the first; no entries give {"entries":[]}, which is a valid
// post.
std::string entries_body(const std::vector<std::string>& entries) {
  std::string body = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) (body += i ? "," : "") += entries[i];
  return body + "]}";
}

/// The entries of an answer, each as compact JSON, and its `next` (empty for null).
struct Page {
  std::vector<std::string> entries;
  std::string next;
};

// Takes the body alone, so callers cut off the "200 " that `shown` puts in front. If the body does
// not parse, the test is marked failed and an empty page returned, as a function with a result
// can't use ASSERT.
Page page_of(const std::string& body) {
  Page out;
  auto parsed = core::json::parse_value(body);
  const core::json::Object* object = parsed ? parsed->if_object() : nullptr;
  EXPECT_NE(object, nullptr) << body.substr(0, 300);
  if (object == nullptr) return out;
  if (const core::json::Value* entries = object->find("entries"); entries && entries->if_array())
    for (const core::json::Value& entry : *entries->if_array()) out.entries.push_back(core::json::to_compact(entry));
  if (const auto next = object->find_text("next")) out.next = std::string(*next);
  return out;
}

/// The "n" of an entry's key.
std::string key_n(const std::string& entry) {
  // Searches the compact text, so it works for keys whose first member is "n". An entry without
  // such a key gives "-".
  const std::size_t at = entry.find(R"("key":{"n":)");
  if (at == std::string::npos) return "-";
  // 11 is the length of the searched text "key":{"n": with its quotes, so the number starts there
  // and ends at the next closing brace.
  const std::size_t from = at + 11;
  return entry.substr(from, entry.find('}', from) - from);
}

/// Every line of the month files, newest month first and newest line first.
std::vector<std::string> stored_newest_first(const RouteWorld& world, std::uint64_t dataset) {
  std::vector<std::string> out;
  for (const std::string& month : kMonths) {
    // A month without a file counts as empty, so a dataset with nothing posted gives an empty
    // list.
    const std::string file = world.file(engine::writeback_audit_month_path(7, dataset, month)).value_or("");
    std::vector<std::string> lines;
    // Relies on each line ending in a newline, the last one included; the next line starts just
    // behind it.
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t end = file.find('\n', at);
      lines.push_back(file.substr(at, end - at));
      at = end + 1;
    }
    // Lines are appended oldest first within a file, so each month is turned round while the
    // months themselves already come newest first.
    out.insert(out.end(), lines.rbegin(), lines.rend());
  }
  return out;
}

/// One dataset of workspace 7 with the 20,000 entries posted over HTTP, once for the suite.
struct PostedAudit {
  // The members are initialised in the order they are declared, and each needs those before it:
  // the dataset needs the world, the post needs the dataset and the entries. Changing the order
  // breaks the set-up.
  RouteWorld world;
  std::uint64_t dataset = Seed(world).dataset("Sales", {"Region:text", "Amount:number"});
  std::vector<std::string> entries = [] {
    std::vector<std::string> out;
    for (int n = 0; n < kPosted; ++n) out.push_back(numbered_entry(n));
    return out;
  }();
  // The post happens while the object is built. Its answer is kept, not checked here, and the
  // first case compares it.
  std::string posted = shown(world.http("POST", audit_target(dataset), service(), entries_body(entries)));
};

// The cases share one world because making 20,000 entries is slow to repeat. They may read it and
// send posts that are refused, but must not append, since several compare against the same files
// or fixed counts.
class WritebackAuditRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { audit = new PostedAudit; }
  static void TearDownTestSuite() {
    delete audit;
    audit = nullptr;
  }
  static PostedAudit* audit;

  std::string get(std::string_view query, const Headers& headers = RouteWorld::launch_key()) {
    return shown(audit->world.http("GET", audit_target(audit->dataset, query), headers));
  }
};

PostedAudit* WritebackAuditRoutes::audit = nullptr;

// The bound is tested from both sides: 20,000 entries are accepted and 20,001 refused.
TEST_F(WritebackAuditRoutes, TwentyThousandArePostedAndOneMoreIsRefusedBeforeAnyRead) {
  EXPECT_EQ(audit->posted, R"(200 {"appended":20000})");
  const std::vector<std::string> stored = stored_newest_first(audit->world, audit->dataset);
  ASSERT_EQ(stored.size(), 20'000u);
  // First and last show the direction; the order of all entries between them is compared in the
  // paging case.
  EXPECT_EQ(key_n(stored.front()), "19999");
  EXPECT_EQ(key_n(stored.back()), "0");

  std::vector<std::string> more = audit->entries;
  more.push_back(numbered_entry(kPosted));
  // Counted before the request, so the equality below means the refusal came without a single read
  // of the store.
  const int reads = audit->world.reads();
  EXPECT_EQ(shown(audit->world.http("POST", audit_target(audit->dataset), service(), entries_body(more))),
            R"(400 {"error":"invalid","message":"one post carries at most 20000 audit entries"})");
  EXPECT_EQ(audit->world.reads(), reads);
  // The files still match as a whole: the first 20,000 entries of the refused post were not
  // appended either.
  EXPECT_EQ(stored_newest_first(audit->world, audit->dataset), stored);
}

TEST_F(WritebackAuditRoutes, PagingByNextReproducesTheMonthFilesNewestFirst) {
  const std::vector<std::string> stored = stored_newest_first(audit->world, audit->dataset);
  std::vector<std::string> read;
  std::string cursor;
  int pages = 0;
  // Asks for 1000 a page and gets 500, the most a page holds, so 20,000 entries take 40 pages. The
  // bound of 50 stops the loop if `next` never ran out.
  do {
    const std::string answer = get("&limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_TRUE(answer.starts_with("200 ")) << answer.substr(0, 300);
    Page page = page_of(answer.substr(4));
    // The fortieth page is full as well and still has no `next`, so a full page alone does not
    // mean that more follows.
    ASSERT_EQ(page.entries.size(), 500u) << "page " << pages;
    read.insert(read.end(), page.entries.begin(), page.entries.end());
    cursor = page.next;
    ++pages;
  } while (!cursor.empty() && pages < 50);
  EXPECT_EQ(pages, 40);
  // Equal as text, entry by entry: no entry is missed or repeated where one page ends and the next
  // begins, nor where one month's file gives way to another's.
  EXPECT_EQ(read, stored);
}

TEST_F(WritebackAuditRoutes, PageSizesAndFiltersPickTheirEntries) {
  // Run 88 holds entries 8700 to 8799. User 11 has those with remainder 1 by 4, so 8701 to 8797,
  // 25 of them; action A has the odd ones, 50. An empty actionId filters nothing, while "aaaa"
  // finds nothing, since the id is compared whole.
  struct Case {
    std::string query;
    std::string expected;  ///< the page's size, its first entry's n and its last's, and whether `next` is given
  };
  // A day has 144 entries, and 1 March is day 60 counted from 0, so it starts at 60 × 144 = 8640
  // and ends at 8783. 10:00 at +02:00 is 08:00 UTC, 48 entries later, at 8688. One millisecond
  // more starts at 8689, and a `to` of 23:59:59.998 drops 8783: 94 are left.
  const std::vector<Case> cases = {
      {"", "100 19999..19900 next"},
      {"&limit=0", "1 19999..19999 next"},
      {"&limit=1", "1 19999..19999 next"},
      {"&limit=500", "500 19999..19500 next"},
      {"&runId=88&limit=500", "100 8799..8700 end"},
      {"&runId=88&userId=11&limit=500", "25 8797..8701 end"},
      {"&runId=88&actionId=" + std::string(kActionA) + "&limit=500", "50 8799..8701 end"},
      {"&runId=88&actionId=&limit=500", "100 8799..8700 end"},
      {"&runId=88&actionId=aaaa&limit=500", "0 - end"},
      {"&from=2024-03-01&to=2024-03-01&limit=500", "144 8783..8640 end"},
      {"&from=%202024-03-01%09&to=2024-3-1&limit=500", "144 8783..8640 end"},
      {"&from=2024-03-01T10:00:00%2B02:00&to=2024-03-01&limit=500", "96 8783..8688 end"},
      {"&from=2024-03-01T10:00:00.001%2B02:00&to=2024-03-01T23:59:59.998Z&limit=500", "94 8782..8689 end"},
      {"&from=&to=&runId=1", "100 99..0 end"},
      {"&to=2024-01-01&limit=500", "144 143..0 end"},
      {"&from=2024-05-18&limit=500", "128 19999..19872 end"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(c.query);
    ASSERT_TRUE(answer.starts_with("200 ")) << c.query << ": " << answer.substr(0, 300);
    const Page page = page_of(answer.substr(4));
    // Sums a page up as size, first and last number, and whether more follows, for example "25
    // 8797..8701 end", so one comparison covers the filter, the order and the cursor.
    const std::string seen =
        std::to_string(page.entries.size()) + " " +
        (page.entries.empty() ? "-" : key_n(page.entries.front()) + ".." + key_n(page.entries.back())) +
        (page.next.empty() ? " end" : " next");
    EXPECT_EQ(seen, c.expected) << c.query;
  }
  // Each filter holds for every entry of its page.
  const Page eleven = page_of(get("&runId=88&userId=11&limit=500").substr(4));
  for (const std::string& entry : eleven.entries) {
    EXPECT_NE(entry.find(R"("runId":88,)"), std::string::npos) << entry;
    EXPECT_NE(entry.find(R"("invokerUserId":11,)"), std::string::npos) << entry;
  }
}

// Refusals of a query and of a post, on the shared data, which has to stay as it was.
TEST_F(WritebackAuditRoutes, TextsThatAreNoDateAndEntriesBeyondTheYearsAreRefused) {
  EXPECT_EQ(get("&from=03/01/2024"), R"(400 {"error":"invalid","message":"'03/01/2024' is not a date"})");
  // The valid `from` passes, and the message quotes the bound that does not read.
  EXPECT_EQ(get("&from=2024-03-01&to=tomorrow"), R"(400 {"error":"invalid","message":"'tomorrow' is not a date"})");
  EXPECT_EQ(get("&to=2024-02-30"), R"(400 {"error":"invalid","message":"'2024-02-30' is not a date"})");
  EXPECT_EQ(get("&cursor=2024-03"), R"(400 {"error":"invalid","message":"invalid: the audit cursor does not read"})");

  const std::vector<std::string> stored = stored_newest_first(audit->world, audit->dataset);
  // The first entry is good; the second reads as year 0000 but at +01:00 is 23:30 UTC of the day
  // before, in year -1. The year is judged after the conversion to UTC.
  const std::string far_past = R"({"entries":[{"runId":5,"at":"2024-03-01T00:00:00Z","invokerUserId":1,)"
                               R"("authorUserId":1,"operation":"update","outcome":"ok"},)"
                               R"({"runId":6,"at":"0000-01-01T00:30:00+01:00","invokerUserId":1,)"
                               R"("authorUserId":1,"operation":"update","outcome":"ok"}]})";
  EXPECT_EQ(shown(audit->world.http("POST", audit_target(audit->dataset), service(), far_past)),
            R"(400 {"error":"invalid","message":"invalid: the write-back audit entry of run 6 is dated )"
            R"(-0001-12-31T23:30:00Z, outside the years 0000 to 9999"})");
  // The good entry of run 5 must not be stored either: one entry that can't be dated refuses the
  // whole post.
  EXPECT_EQ(stored_newest_first(audit->world, audit->dataset), stored) << "nothing appended";
}

TEST(WritebackAuditBound, DateTimesAndDatesAsBounds) {
  // Turns a refused bound into "none" and the others into UTC text, so both can be compared as
  // strings.
  const auto shown_bound = [](std::string_view text, AuditBoundEnd end) {
    const auto bound = parse_audit_bound(text, end);
    std::string out = "none";
    if (bound) {
      out.clear();
      core::write_rfc3339(out, *bound);
    }
    return out;
  };
  EXPECT_EQ(shown_bound("2024-03-01", AuditBoundEnd::From), "2024-03-01T00:00:00Z");
  // A bare date as `to` means the whole day, so it becomes the last millisecond. As `from` it is
  // midnight.
  EXPECT_EQ(shown_bound("2024-03-01", AuditBoundEnd::To), "2024-03-01T23:59:59.999Z");
  EXPECT_EQ(shown_bound(" 2024-3-1 ", AuditBoundEnd::To), "2024-03-01T23:59:59.999Z");
  // With a time given, the bound is that instant, changed to UTC, and the end it stands for makes
  // no difference.
  EXPECT_EQ(shown_bound("2024-03-01T10:00:00+02:00", AuditBoundEnd::To), "2024-03-01T08:00:00Z");
  // A date-time without an offset is refused, as no zone is assumed for it. 29 February 2023 has
  // the form of a date but does not exist. An empty text is no bound here; the route treats an
  // empty parameter as not given.
  for (const std::string_view refused : {"03/01/2024", "2024-03", "2024-03-01x", "2024-003-01", "2024--03-01", "",
                                         "2023-02-29", "-2024-03-01", "2024-03-01T10:00"})
    EXPECT_EQ(shown_bound(refused, AuditBoundEnd::From), "none") << refused;
  // 100 without a limit, otherwise the given number held between 1 and 500.
  EXPECT_EQ(audit_page_size(std::nullopt), 100u);
  EXPECT_EQ(audit_page_size(0), 1u);
  EXPECT_EQ(audit_page_size(500), 500u);
  EXPECT_EQ(audit_page_size(501), 500u);
}

// Each case has the fault it names and often another that a later check would find, so the answer
// shows the order: for a post the caller's header, the owner, the path, the content type, the
// JSON, its shape and last the dataset.
TEST(WritebackAuditExtract, RefusalsComeInTheirOrderAndTheBodyLimitIsSixteenMebibytes) {
  RouteWorld world;
  const std::uint64_t dataset = Seed(world).dataset("Sales", {"Region:text"});
  // Has the service's header but the wrong content type, so the caller check passes and the 415
  // can show.
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("x-requested-with", "qzd");
  plain.emplace_back("content-type", "text/plain");
  // Has the right content type but lacks x-requested-with, so the caller check is the one that
  // refuses.
  const Headers no_front_end = test::with_json(RouteWorld::launch_key());
  const std::string empty = R"({"entries":[]})";
  const std::string missing = "/v1/datasets/99/writeback/audit?owner=7";
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  const std::string writeback_refusal =
      R"(403 {"error":"writeback","message":"a local write-back service call needs x-requested-with: qzd","code":"writeback"})";
  const std::vector<Case> cases = {
      {"GET, a bad id", "GET", "/v1/datasets/abc/writeback/audit", RouteWorld::launch_key(), "",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"GET, runId twice", "GET", audit_target(dataset, "&runId=1&runId=2"), RouteWorld::launch_key(), "",
       "400 Failed to deserialize query string: duplicate field `runId`"},
      {"GET, dataset 0", "GET", audit_target(0), RouteWorld::launch_key(), "",
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"GET, a dataset that is not there", "GET", missing, RouteWorld::launch_key(), "",
       R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
      {"POST, the caller check before the path", "POST", "/v1/datasets/abc/writeback/audit?owner=7", no_front_end,
       empty, writeback_refusal},
      {"POST, no owner", "POST", "/v1/datasets/1/writeback/audit", service(), empty,
       R"(403 {"error":"writeback","message":"send ?owner= the workspace","code":"writeback"})"},
      {"POST, a bad id", "POST", "/v1/datasets/abc/writeback/audit?owner=7", service(), empty,
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"POST, text/plain", "POST", audit_target(0), plain, empty,
       "415 Expected request with `Content-Type: application/json`"},
      {"POST, not JSON", "POST", audit_target(0), service(), "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"POST, no entries", "POST", audit_target(0), service(), "{}",
       "422 Failed to deserialize the JSON body into the target type: missing field `entries` at line 1 column 2"},
      {"POST, dataset 0", "POST", audit_target(0), service(), empty,
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"POST, a dataset that is not there", "POST", missing, service(), empty,
       R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
      {"POST, nothing to append", "POST", audit_target(dataset), service(), empty, R"(200 {"appended":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These cases have to be answered without a read: the refusals of the extractors, and dataset
    // 0, which is known not to exist. Dataset 99 has to be looked up first, so its 404 is left out
    // of the count.
    const bool no_read = c.target.find("/datasets/0/") != std::string::npos || c.answer.starts_with("400") ||
                         c.answer.starts_with("403") || c.answer.starts_with("415") || c.answer.starts_with("422");
    const int reads = world.reads();
    EXPECT_EQ(shown(world.http(c.method, c.target, c.headers, c.body)), c.answer);
    if (no_read) {
      EXPECT_EQ(world.reads(), reads);
    }
  }
  // The accepted post of no entries leaves no March file behind.
  EXPECT_FALSE(world.file(engine::dataset_writeback_audit_path(7, dataset) + "/2024-03.ndjson"));

  constexpr std::size_t kLimit = 16'777'216;
  std::string body = empty;
  // Fills up with spaces before the closing brace, which JSON permits, so the body stays valid at
  // exactly 16 × 1024 × 1024 bytes.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  // The 404 for dataset 0 comes after the body has been read and parsed, so it shows that a body
  // at the limit is accepted.
  EXPECT_EQ(shown(world.http("POST", audit_target(0), service(), body)),
            R"(404 {"error":"notFound","message":"dataset 0"})");
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("POST", audit_target(0), service(), body)),
            "413 Failed to buffer the request body: length limit exceeded");
}

// Opened as binary so the bytes come unchanged; a missing file fails the test and gives an empty
// text.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/routes/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WritebackAuditReaders, ARowLimitedEditorSeesOnlyTheirOwnValuesAndTheGatesHold) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t dataset = seed.dataset("Sales", {"Region:text", "Amount:number"});
  // Access to the dataset is granted through this report, so the grants below are made on the
  // report.
  const std::uint64_t report = seed.report("Board", {dataset});
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  // User 40 sees the rows of North, and no other user has a rule. With rules enabled, that leaves
  // other editors without rows.
  rules.users[40] = {{"Region", {"North"}}};
  seed.row_access(dataset, rules);

  // The second entry is posted as restricted: the mark is the reader's, so it is stored without it.
  const std::string posted =
      R"({"entries":[{"runId":3,"at":"2024-03-01T09:00:00+01:00","invokerUserId":40,"authorUserId":2,)"
      R"("actionId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","actionName":"Fix","operation":"update","target":"qvql",)"
      R"("rowIndex":0,"key":{"id":1},"old":{"Amount":1},"new":{"Amount":2},"cleared":[],"outcome":"ok",)"
      R"("affected":1,"message":""},)"
      R"({"runId":4,"at":"2024-03-01T10:00:00Z","invokerUserId":41,"authorUserId":2,)"
      R"("actionId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","actionName":"Fix","operation":"update","target":"qvql",)"
      R"("rowIndex":0,"key":{"id":9},"old":{"Amount":5},"new":null,"cleared":["Region"],"outcome":"rowAccess",)"
      R"("affected":0,"message":"outside your rows: South","dryRun":true,"restricted":true}]})";
  // Must succeed, as the file and each reader's page below are made of these two entries.
  ASSERT_EQ(shown(world.http("POST", audit_target(dataset), service(), posted)), R"(200 {"appended":2})");
  const std::string file =
      world.file(engine::writeback_audit_month_path(7, dataset, "2024-03")).value_or("");
  EXPECT_EQ(file.find("restricted"), std::string::npos) << file;
  // The time was sent as 09:00 at +01:00 and is stored in UTC.
  EXPECT_NE(file.find(R"("at":"2024-03-01T08:00:00Z")"), std::string::npos) << file;

  struct Case {
    const char* who;
    std::uint64_t user;
    std::vector<core::Membership> memberships;
    std::vector<std::uint64_t> tenants;
    std::string answer;  ///< "200", or the refusal
  };
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::vector<Case> cases = {
      {"the row-limited editor", 40, {test::member_of(7, AccountRole::Editor)}, {}, "200"},
      {"guest", 31, {test::member_of(7, AccountRole::Guest)}, {}, needs_edit},
      {"viewer", 32, {test::member_of(7, AccountRole::Viewer)}, {}, needs_edit},
      {"editor", 33, {test::member_of(7, AccountRole::Editor)}, {}, "200"},
      {"manager", 34, {test::member_of(7, AccountRole::Manager)}, {}, "200"},
      {"admin", 35, {test::member_of(7, AccountRole::Admin)}, {}, "200"},
      {"owner", 36, {test::member_of(7, AccountRole::Owner)}, {}, "200"},
      {"a member through tenants only", 37, {}, {7}, "200"},
      {"a non-member", 38, {test::member_of(8, AccountRole::Owner)}, {},
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
  };
  std::vector<core::json::Object> claims;
  for (const Case& c : cases) {
    // Each of them gets edit rights on the report, so the guest and the viewer are refused for
    // their role and not for a missing grant.
    seed.grant_report(report, c.user, core::AccessLevel::Edit);
    core::json::Array listed;
    for (const core::Membership& m : c.memberships) listed.push_back(core::json::write_json_value(m));
    core::json::Array tenants;
    for (const std::uint64_t t : c.tenants) tenants.push_back(t);
    claims.push_back(core::json::Object{{"sub", std::to_string(c.user)},
                                        {"name", "User " + std::to_string(c.user)},
                                        {"tenants", std::move(tenants)},
                                        {"memberships", std::move(listed)}});
  }
  // The reverse case: an editor by role who may only view this dataset. The claims go last, so the
  // token is `tokens.back()`.
  seed.grant_report(report, 50, core::AccessLevel::View);
  claims.push_back(core::json::Object{{"sub", "50"},
                                      {"name", "User 50"},
                                      {"tenants", core::json::Array{}},
                                      {"memberships", core::json::Array{core::json::write_json_value(
                                                          test::member_of(7, AccountRole::Editor))}}});
  // The tokens are used by position, entry i of `cases` with token i, so claims and cases must be
  // built in the same order.
  const std::vector<std::string> tokens = world.mint_all(std::move(claims));
  // Drops what is cached for workspace 7, so the requests below are judged by the rules and grants
  // seeded above.
  world.state.access->forget_workspace_caches(7);

  std::map<std::uint64_t, std::string> pages;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto answer = world.http("GET", audit_target(dataset), test::session_cookie(tokens[i]));
    // A 200 is compared by its status here, since the bodies differ between limited and other
    // readers; a refusal is compared whole.
    EXPECT_EQ(answer.status == 200 ? std::string("200") : shown(answer), cases[i].answer) << cases[i].who;
    pages[cases[i].user] = answer.body;
  }
  EXPECT_EQ(shown(world.http("GET", audit_target(dataset), test::session_cookie(tokens.back()))), needs_edit)
      << "an editor holding only view on the dataset";

  // The golden is the limited reader's page: their own entry whole, the other's values withheld.
  const std::string limited = shown(world.http("GET", audit_target(dataset), test::session_cookie(tokens[0])));
  EXPECT_EQ(limited, "200 " + read_golden("writeback_audit_restricted.json"));
  // Readers without a row limit get the entries as stored, newest first.
  const std::string launch = shown(world.http("GET", audit_target(dataset), RouteWorld::launch_key()));
  std::string stored = "200 {\"entries\":[";
  const std::size_t newline = file.find('\n');
  // Builds the expected page from the file's two lines, the second one first. The length
  // file.size() - newline - 2 leaves out the newline that ends the file.
  stored += file.substr(newline + 1, file.size() - newline - 2) + "," + file.substr(0, newline) + "],\"next\":null}";
  EXPECT_EQ(launch, stored);
  EXPECT_EQ("200 " + pages[35], stored) << "an admin";
  EXPECT_EQ("200 " + pages[36], stored) << "the owner";
  // An editor whom the rules give no rows is limited too: nobody's values are theirs.
  const std::string& none = pages[33];
  // The entry of user 40, as user 33 gets it: what happened stays visible, while the key, the old
  // and new values and the message are withheld and the entry is marked as restricted.
  EXPECT_NE(none.find(R"("key":null,"old":null,"new":null,"cleared":[],"outcome":"ok","affected":1,"message":"","dryRun":false,"restricted":true})"),
            std::string::npos) << none;
  // No key is left in the whole page, so the second entry is withheld as well.
  EXPECT_EQ(none.find(R"("key":{)"), std::string::npos) << none;
}

}  // namespace tabrix::api::writeback_audit_route_test
