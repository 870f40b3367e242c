// GET /v1/datasets/{id}/records over HTTP: pages of a stored dataset's rows read to the end by
// Python with each trailer's cursor and manifest version and compared with the seeded rows, the
// page size rule, the row form's keys, an empty dataset's one line, the filter's refusal, a
// row-limited reader's rows, one page byte for byte, and the activity note of a first page (at
// most once an hour by the engine's clock).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::records_route_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Exercises the records route in three ways: a Python client pages a large dataset over a real
// connection, table and single requests check exact answers, and the activity test serves requests
// on the world's own runtime so that it can wait for background work. Expected rows follow from
// the seeded ones, with record ids counting from 1 in the order of seeding. The rows the script
// expects are computed by the same formula as the C++ seed, so both have to change together.
constexpr std::uint64_t kWorkspace = 7;


// The path already opens its query with owner=7, so anything added has to start with "&".
std::string records(std::uint64_t dataset, std::string_view query = "") {
  return "/v1/datasets/" + std::to_string(dataset) + "/records?owner=7" + std::string(query);
}

// Opened in binary so that no line ending is translated. A file that cannot be opened gives an
// empty text, which fails the comparison with a page.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pages the dataset to its end as a client does, then asks for the three page sizes, and compares
// every row with the rows the test seeded: keys in order, each once, every value.
constexpr std::string_view kPager = R"(
import http.client, json, sys
port, dataset, header, value = open(sys.argv[1]).read().split('\n')[:4]
def get(query):
    c = http.client.HTTPConnection('127.0.0.1', int(port))
    c.request('GET', '/v1/datasets/%s/records?owner=7%s' % (dataset, query), headers={header: value})
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    assert r.status == 200 and r.getheader('content-type') == 'application/x-ndjson', (r.status, body[:200])
    assert body.endswith('\n')
    return [json.loads(line, object_pairs_hook=list) for line in body[:-1].split('\n')]
expected = [[('Region', 'R%d' % (i % 7)), ('Amount', i * 3), ('Name', 'n%d' % i)] for i in range(25000)]
rows, query, versions, pages = [], '&limit=10000', set(), 0
while True:
    lines = get(query)
    (key, nxt), = lines[-1]
    assert key == '__next' and [k for k, _ in nxt] == ['cursor', 'manifestVersion', 'generation'], lines[-1]
    nxt = dict(nxt)
    versions.add(nxt['manifestVersion'])
    rows += lines[:-1]
    pages += 1
    if nxt['cursor'] is None:
        break
    query = '&limit=10000&cursor=%d&manifestVersion=%d' % (nxt['cursor'], nxt['manifestVersion'])
assert pages == 3 and len(versions) == 1, (pages, versions)
assert len(rows) == len(expected), len(rows)
ids = [dict(r)['__rowId'] for r in rows]
assert ids == sorted(set(ids)), 'row ids ascend, each once'
for row, want in zip(rows, expected):
    assert [k for k, _ in row[:2]] == ['__rowId', '__version'], row
    assert row[2:] == want, (row, want)
for query, count in (('', 1000), ('&limit=0', 1), ('&limit=50000', 10000)):
    got = len(get(query)) - 1
    assert got == count, (query, got, count)
print('ok')
)";

// 25,000 rows at 10,000 a page make three pages, the last with 5,000. The script then checks the
// page size rule: no limit gives 1,000 rows, a limit of 0 gives 1, and 50,000 is cut to 10,000. It
// reads JSON objects as lists of pairs, so the order of keys and a key written twice would both
// show.
TEST(DatasetRecords, PagesReadToTheEndAreTheSeededRows) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  RouteWorld world;
  std::vector<std::string> rows;
  rows.reserve(25'000);
  // Row 8, for example, is {"Region":"R1","Amount":24,"Name":"n8"}. The doubled braces are fmt's
  // escape for single ones.
  for (int i = 0; i < 25'000; ++i)
    rows.push_back(fmt::format(R"({{"Region":"R{}","Amount":{},"Name":"n{}"}})", i % 7, i * 3, i));
  const std::uint64_t sales = Seed(world).dataset("Sales", {"Region", "Amount:number", "Name"}, std::move(rows));
  const Headers key = RouteWorld::launch_key();
  // The script takes these by position: port, dataset id, header name, header value.
  const std::vector<std::string> lines = {std::to_string(world.port()), std::to_string(sales), key.front().first,
                                          key.front().second};
  // The script prints "ok" after its last assertion, so a failed one, or a script that does not
  // run to its end, gives a different result.
  EXPECT_EQ(core::test::python_output(kPager, lines), std::optional<std::string>("ok\n"));
}

TEST(DatasetRecords, RowFormsTrailersAndRefusals) {
  RouteWorld world;
  Seed seed(world);
  // The second row has no Amount and the third no Day, so that absent values turn up in the
  // answers as null.
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number", "Day:date"},
                                           {R"({"Region":"North","Amount":12.5,"Day":"2030-01-02"})",
                                            R"({"Region":"South","Day":"2030-01-03"})",
                                            R"({"Region":"North","Amount":-4})"});
  const std::uint64_t empty = seed.dataset("Empty", {"Region"});
  const std::uint64_t hidden = seed.dataset("Hidden", {"Region"}, {R"({"Region":"East","__rowId":"mine"})"});
  // A field of a hidden key's name, as builds that did not refuse such names stored one.
  auto stored = world.run(engine::update_dataset_schema(*world.state.engine, kWorkspace, hidden,
                                                        [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
                                                          // Takes the next free field id and moves the counter
                                                          // on in the same edit, so a field added later cannot
                                                          // get the same id.
                                                          schema.fields.push_back({schema.next_field_id++, "__rowId",
                                                                                   core::FieldType::Text});
                                                          return {};
                                                        }));
  ASSERT_TRUE(stored) << stored.error().to_string();
  const Headers key = RouteWorld::launch_key();

  // One page byte for byte: the rows in record-id order, absent values null, the next cursor.
  const core::test::HttpAnswer page = world.http("GET", records(sales, "&limit=2"), key);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.field("content-type"), std::optional<std::string>("application/x-ndjson"));
  // Compared with a stored file instead of parsed, so the order of keys, the number format and the
  // trailer's line are all held fixed.
  EXPECT_EQ(page.body, read_file(std::string(TABRIX_TEST_DATA) + "/routes/records_page.ndjson"));

  // The empty dataset's version and generation are asked of the engine instead of being written
  // into the expected line.
  auto manifest = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, empty, std::nullopt));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // Without rows the body is the trailer alone, and its null cursor tells the client that there is
  // no further page.
  EXPECT_EQ(shown(world.http("GET", records(empty), key)),
            fmt::format("200 {{\"__next\":{{\"cursor\":null,\"manifestVersion\":{},\"generation\":{}}}}}\n",
                        (*manifest)->version, (*manifest)->generation));

  // A field named as a hidden key writes no second key: its value (none: an import takes
  // "__rowId" as the record's own) takes the hidden key's place.
  EXPECT_EQ(world.http("GET", records(hidden), key).body,
            "{\"__rowId\":null,\"__version\":1,\"Region\":\"East\"}\n"
            "{\"__next\":{\"cursor\":null,\"manifestVersion\":2,\"generation\":1}}\n");

  struct Case {
    std::string what;
    std::string query;
    std::string answer;  ///< the whole answer, or how it starts
  };
  // The filters are percent-encoded JSON; the first is {"Region":["South"]}. In the malformed text
  // the byte FF is column 13, counted from the opening brace. In the malformed name C3 is column 5
  // and opens a two-byte character, and the quote at column 6 is not its second byte, hence column
  // 6. A cursor past the end is no error: it gives an empty last page.
  const std::vector<Case> cases = {
      {"a filter of one field", "&filter=%7B%22Region%22%3A%5B%22South%22%5D%7D",
       R"(200 {"__rowId":2,"__version":1,"Region":"South","Amount":null,"Day":"2030-01-03"})"},
      {"a filter that is an array", "&filter=%5B1%5D", R"(400 {"error":"invalid","message":"filter: )"},
      {"a filter of numbers", "&filter=%7B%22Region%22%3A%5B1%5D%7D", R"(400 {"error":"invalid","message":"filter: )"},
      {"a filter naming no field", "&filter=%7B%22Nope%22%3A%5B%22x%22%5D%7D",
       R"(400 {"error":"invalid","message":"invalid: unknown field 'Nope'"})"},
      // Malformed UTF-8 is refused as in any JSON text, not read as U+FFFD; U+FFFD sent is a text.
      {"a malformed byte in a filter's text", "&filter=%7B%22Region%22%3A%5B%22%FF%22%5D%7D",
       R"(400 {"error":"invalid","message":"filter: invalid unicode code point at line 1 column 13"})"},
      {"a malformed byte in a filter's field name", "&filter=%7B%22Re%C3%22%3A%5B%22x%22%5D%7D",
       R"(400 {"error":"invalid","message":"filter: invalid unicode code point at line 1 column 6"})"},
      {"a replacement character in a filter's text", "&filter=%7B%22Region%22%3A%5B%22%EF%BF%BD%22%5D%7D",
       R"(200 {"__next":{"cursor":null,)"},
      {"a version no longer kept", "&manifestVersion=99",
       R"(410 {"error":"unavailable","message":"gone: dataset )" + std::to_string(sales) +
           R"( version 99 is no longer available"})"},
      {"a cursor past the end", "&cursor=99", R"(200 {"__next":{"cursor":null,)"},
  };
  // Matching only the beginning lets a row name the first line of a longer answer. The request is
  // sent a second time only to print a failure, because GoogleTest evaluates the streamed text
  // only then.
  for (const Case& c : cases)
    EXPECT_TRUE(shown(world.http("GET", records(sales, c.query), key)).starts_with(c.answer))
        << c.what << ": " << shown(world.http("GET", records(sales, c.query), key));
}

TEST(DatasetRecords, ARowLimitedReaderGetsOnlyItsRows) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is needed to sign the tokens";
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number"},
                                           {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                                            R"({"Region":"North","Amount":3})"});
  // The grant on a report that uses the dataset lets the viewer read it at all; the row rules
  // below then narrow what is read.
  const std::uint64_t board = seed.report("Board", {sales});
  seed.grant_report(board, 42, core::AccessLevel::View);
  // The rules limit user 42 to rows whose Region is North, which are the first and the third.
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[42] = {{"Region", {"North"}}};
  ASSERT_TRUE(world.run(engine::test::store_row_access(*world.state.engine, kWorkspace, sales, rules)));
  // Collects the Amount values in the order of the answer, each followed by a blank. Anything but
  // a 200 is returned as its full text, so a refusal shows up in the failed comparison.
  const auto amounts = [&](const Headers& who, std::string_view query) {
    const core::test::HttpAnswer got = world.http("GET", records(sales, query), who);
    if (got.status != 200) return shown(got);
    std::string out;
    std::size_t at = 0;
    while ((at = got.body.find("\"Amount\":", at)) != std::string::npos) {
      // Nine is the length of "Amount": with its quotes and colon, so the position lands on the
      // value, which runs to the next comma or closing brace. It also moves the search past this
      // match, without which the loop would not end.
      at += 9;
      out += got.body.substr(at, got.body.find_first_of(",}", at) - at) + " ";
    }
    return out;
  };
  const Headers viewer = world.person(42, {member_of(kWorkspace, AccountRole::Viewer)});
  EXPECT_EQ(amounts(viewer, ""), "1 3 ");
  // The reader's filter is applied on top of the rules: South and North together leave no row, and
  // the answer is an empty page, not a refusal.
  EXPECT_EQ(amounts(viewer, "&filter=%7B%22Region%22%3A%5B%22South%22%5D%7D"), "");
  // The page after the first row holds Amount 3. The hidden South row between them takes up no
  // place in the page.
  EXPECT_EQ(amounts(viewer, "&limit=1&cursor=1"), "3 ");
  // The launch key is not held to the rules and sees all three rows.
  EXPECT_EQ(amounts(RouteWorld::launch_key(), ""), "1 2 3 ");
}

/// The request through every layer of the application on the world's runtime, then that runtime
/// run until the background note it started has ended.
http::Response serve_and_settle(RouteWorld& world, std::string target) {
  http::Request request{"GET", std::move(target), 11, {}};
  // The request does not pass through an HTTP client here, so the key's headers are added by hand.
  for (const auto& [name, value] : RouteWorld::launch_key()) request.fields.add(name, value);
  http::MemoryBody body{std::string()};
  http::Response answer = world.run(world.app->serve(request, body));
  // The runtime stops once the answer is there, and a stopped one returns from run() at once until
  // it is restarted. Without this pair the activity file could be read before the note is written.
  world.io.restart();
  world.io.run();
  return answer;
}

std::string opened_at(RouteWorld& world, std::string_view kind, std::uint64_t id) {
  // The path belongs to workspace 7. Every way of not finding a time gives "none": no file, text
  // that does not parse, no entry of this kind, or none for this id.
  const auto stored = world.file("u7/activity.json");
  if (!stored) return "none";
  auto parsed = core::json::parse_value(*stored);
  const core::json::Object* doc = parsed ? parsed->if_object() : nullptr;
  const core::json::Value* items = doc ? doc->find(kind) : nullptr;
  // The ids are JSON keys, so the number is looked up as decimal text.
  const core::json::Value* at = items && items->if_object() ? items->if_object()->find(std::to_string(id)) : nullptr;
  return at && at->if_text() ? std::string(*at->if_text()) : "none";
}

TEST(DatasetRecords, AFirstPageNotesTheDatasetOnceAnHour) {
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t sales = seed.dataset("Sales", {"Region"}, {R"({"Region":"North"})", R"({"Region":"South"})"});
  // Seeding alone leaves no note, so the time found below comes from the read.
  EXPECT_EQ(opened_at(world, "datasets", sales), "none");

  ASSERT_EQ(serve_and_settle(world, records(sales)).status, 200);
  const std::string first = opened_at(world, "datasets", sales);
  EXPECT_EQ(first, "2030-03-17T17:46:40Z");
  // The whole file is kept, so a rewrite that changed anything in it would show, not just a new
  // time for this dataset.
  const auto written = world.file("u7/activity.json");

  world.engine_clock->advance(std::chrono::seconds(60));
  ASSERT_EQ(serve_and_settle(world, records(sales, "&cursor=1")).status, 200);
  ASSERT_EQ(serve_and_settle(world, records(sales)).status, 200);
  // With the 60 seconds before, this stands at 3,599 seconds after the note, the last whole second
  // at which a first page must not write again.
  world.engine_clock->advance(std::chrono::seconds(3'600 - 61));
  ASSERT_EQ(serve_and_settle(world, records(sales, "&cursor=0")).status, 200);
  EXPECT_EQ(world.file("u7/activity.json"), written) << "a later page and first pages within the hour";

  // Exactly 3,600 seconds after the first note: the hour's edge already counts as passed, and the
  // new time is one hour after the old one.
  world.engine_clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(serve_and_settle(world, records(sales)).status, 200);
  EXPECT_EQ(opened_at(world, "datasets", sales), "2030-03-17T18:46:40Z");
}

}  // namespace
}  // namespace tabrix::api::records_route_test
