// Workbench temp tables in the query store: the three quotas' refusals at their edges, the packed
// rows read back from frames and texts that outside programs made (the zstd CLI, Python's json),
// the store's behaviour over both back ends, and with a real redis-server its layout, the rows'
// lives and the workspace total over many SCAN steps.
#include "query/temp_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "query/query_store_rig.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::test::RedisServer;
using formula::FormulaValue;
using test::StoreRig;
using test::SuiteRedis;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The three refusals share one shape: nullopt when the table may be stored, else the sentence the
// user sees. The sizes sit on each side of a limit, so a change from "more than" to "at least"
// fails here.
TEST(TempQuotas, RefusalsAtEachLimitsEdge) {
  const TempTableLimits limits;  // 256 MiB, 512 MiB, 2048 MiB
  EXPECT_EQ(table_quota_refusal("t", 268'435'456, limits), std::nullopt) << "exactly the limit passes";
  // 268,435,457 is 256 * 2^20 plus one byte, so the size in the message still rounds down to 256
  // MB, the same figure as the limit.
  EXPECT_EQ(
      table_quota_refusal("t", 268'435'457, limits),
      "#t would take 256 MB compressed; a temp table holds at most 256 MB. Narrow it with WHERE or fewer columns");
  // This is one byte short of 301 MiB, so rounding to the nearest would print 301.
  EXPECT_EQ(table_quota_refusal("sales", 300 * kMiB + kMiB - 1, limits),
            "#sales would take 300 MB compressed; a temp table holds at most 256 MB. Narrow it with WHERE or fewer "
            "columns")
      << "sizes are whole mebibytes, rounded down";

  // 500 + 12 is exactly 512 MiB and passes; the next line's 513 does not.
  EXPECT_EQ(tab_quota_refusal(500 * kMiB, 12 * kMiB, limits), std::nullopt);
  EXPECT_EQ(tab_quota_refusal(500 * kMiB, 13 * kMiB, limits),
            "This tab's temp tables would take more than 512 MB. Drop some with DROP TABLE first");

  // The workspace total is the sum of the three sizes: 2000 + 40 + 8 = 2048 MiB passes, and one
  // byte more is refused.
  EXPECT_EQ(workspace_quota_refusal(2000 * kMiB, 40 * kMiB, 8 * kMiB, limits), std::nullopt);
  EXPECT_EQ(workspace_quota_refusal(2000 * kMiB, 40 * kMiB, 8 * kMiB + 1, limits),
            "The workspace's temp tables would take more than 2048 MB. Close some query tabs first");
  // In 64 unsigned bits kHuge + 1 is 0 and kHuge + 1 + 1 is 1. A plain sum compared with the limit
  // would therefore let both of these through.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(workspace_quota_refusal(kHuge, 1, 1, limits)) << "a sum that would wrap is over every limit";
  EXPECT_TRUE(tab_quota_refusal(kHuge, 1, limits));
}

// ---- Packed rows and outside programs

// Writes the rows as JSON (escaping every non-ASCII character) to the first path and, to the
// second, each row as a line of its cells: "n" null, "b0"/"b1" booleans, "d" and the number's
// shortest text, "s" and the text's UTF-8 bytes in hexadecimal; cells separated by tabs.
constexpr std::string_view kRowsGenerator = R"(import json, sys
rows = [[None, "", True, False, 0, -3, 2.5, 1e300, "\u00e9\u0000\"\\ \U0001F600"], [], [1]]
rows += [[i, str(i) * 3, i % 2 == 0, i / 7] for i in range(5000)]
def cell(v):
    if v is None: return "n"
    if isinstance(v, bool): return "b1" if v else "b0"
    if isinstance(v, (int, float)): return "d" + repr(float(v))
    return "s" + v.encode("utf-8").hex()
open(sys.argv[1], "w").write(json.dumps(rows))
open(sys.argv[2], "w").write("".join("\t".join(cell(v) for v in row) + "\n" for row in rows))
)";

// The cells of one line of the generator's listing.
query::Row listed_row(const std::string& line) {
  // An empty line is the row of no cells: the first getline fails and the row stays empty. Each
  // cell of the listing starts with a letter, so cell[0] exists, and since texts are in
  // hexadecimal a tab can only be a separator.
  query::Row row;
  std::istringstream cells(line);
  for (std::string cell; std::getline(cells, cell, '\t');) {
    if (cell == "n") {
      row.push_back(FormulaValue::blank());
    } else if (cell[0] == 'b') {
      row.push_back(FormulaValue::boolean(cell == "b1"));
    } else if (cell[0] == 'd') {
      // Python's repr gives the shortest text that reads back to the same double, so strtod
      // restores the exact value and the rows can be compared with ==.
      row.push_back(FormulaValue::number(std::strtod(cell.c_str() + 1, nullptr)));
    } else {
      std::string text;
      // Two digits make one byte, after the leading "s". "sc3a9" has size 5, so i = 1 takes "c3",
      // i = 3 takes "a9" and i = 5 stops. A lone "s" never enters the loop and gives the empty
      // text.
      for (std::size_t i = 1; i + 1 < cell.size(); i += 2)
        text += static_cast<char>(std::stoi(cell.substr(i, 2), nullptr, 16));
      row.push_back(FormulaValue::text(std::move(text)));
    }
  }
  return row;
}

TEST(TempRowsUnpacking, ReadsTheRowsOfFramesTheZstdToolMadeOfPythonsJson) {
  if (!core::test::has_program("zstd") || !core::test::has_program("python3"))
    GTEST_SKIP() << "zstd or python3 is not installed: skipped";
  core::test::TempFolder folder;
  const auto generator = folder.write("gen.py", kRowsGenerator);
  const std::string text = folder.path().string() + "/rows.json";
  const std::string listing = folder.path().string() + "/rows.txt";
  // The single quotes keep each path one shell word even if the temporary folder's name holds a
  // space.
  ASSERT_TRUE(core::test::run_program("python3 '" + generator.string() + "' '" + text + "' '" + listing + "'"));
  // From a file the frame states its content size; from a pipe it does not.
  const auto sized = core::test::run_program("zstd -q -c '" + text + "'");
  const auto streamed = core::test::run_program("sh -c \"cat '" + text + "' | zstd -q -c\"");
  ASSERT_TRUE(sized && streamed);

  // Both frames hold the same JSON, so the rows must come out equal whether or not the header
  // tells the unpacker how much room to make.
  auto rows = unpack_temp_rows(*sized);
  ASSERT_TRUE(rows) << rows.error();
  auto same = unpack_temp_rows(*streamed);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*rows, *same);
  std::ifstream lines(listing);
  std::size_t r = 0;
  for (std::string line; std::getline(lines, line); ++r) {
    // This stops the test before the next line could index past the rows if too few were unpacked.
    // Too many are caught by the size check after the loop.
    ASSERT_LT(r, rows->size());
    ASSERT_EQ((*rows)[r], listed_row(line)) << "row " << r;
  }
  // The generator writes 3 special rows and 5000 numbered ones. The row without cells is an empty
  // line, which getline still counts.
  EXPECT_EQ(r, 5'003u);
  EXPECT_EQ(rows->size(), 5'003u);
}

TEST(TempRowsUnpacking, BytesThatAreNoPackedRowsAreRefused) {
  query::TempRows rows(std::vector<query::Row>{{FormulaValue::number(1)}});
  const std::string packed = pack_temp_rows(rows);
  EXPECT_FALSE(unpack_temp_rows("not a frame"));
  EXPECT_FALSE(unpack_temp_rows(packed.substr(0, packed.size() - 3))) << "a frame cut short";
  EXPECT_FALSE(unpack_temp_rows(packed + "x")) << "bytes after the frame";
  EXPECT_EQ(unpack_temp_rows(pack_temp_rows(query::TempRows())), query::TempRows()) << "no rows is \"[]\"";
  // A plain return, not a skip: the checks above need no outside program and have already run.
  if (!core::test::has_program("zstd")) return;
  // These frames are whole, so a refusal must come from the text: not an array, a row that is no
  // array, a cell that is an object, something after the array, an array left open, and a misspelt
  // null.
  for (const std::string_view text : {"{}", "[1]", "[[{}]]", "[[1]] 2", "[[1]", "[[nul]]"}) {
    const auto made = core::test::run_program("zstd -q -c", text);
    ASSERT_TRUE(made);
    EXPECT_FALSE(unpack_temp_rows(*made)) << text;
  }
}

// ---- The store, over both back ends

// Rows of random text that compress hardly at all, so a table's packed size is what it holds.
query::TempRows random_rows(std::uint64_t seed, std::size_t count = 200) {
  // The standard fixes this generator's sequence, so one seed gives the same rows in each run and
  // a test can pack them again to learn the stored size.
  std::mt19937_64 random(seed);
  std::vector<query::Row> rows;
  for (std::size_t r = 0; r < count; ++r) {
    std::string cell(64, ' ');
    // The 58 values run from 'A' (65) to 'z' (122), all printable ASCII.
    for (char& c : cell) c = static_cast<char>('A' + random() % 58);
    rows.push_back({FormulaValue::text(std::move(cell))});
  }
  return query::TempRows(std::move(rows));
}

const std::vector<core::Column> kTextColumn{{"t", core::ColumnType::Text, {}}};

class TempTables : public test::BackendStoreTest {
 protected:
  // A skip in the base SetUp returns from that function only, so without this check the code would
  // go on to open sessions in a test that is being skipped.
  void SetUp() override {
    BackendStoreTest::SetUp();
    if (!IsSkipped()) open_sessions();
  }
  // Opens both sessions in workspace 7. The in-process store refuses tables for a session it does
  // not know, so a test that opens a store with other settings calls this again.
  void open_sessions() {
    for (const char* session : {"s1", "s2"}) ASSERT_TRUE(rig.run(put_query_session(*store, session, 7, 3, {})));
  }
  // Hands the result back unasserted, so that tests can look at refusals as well as successes. The
  // sources {12, 3} are fixed here and expected again in the metadata.
  std::expected<void, TempStoreError> put(const std::string& session, const std::string& name,
                                          const query::TempRows& rows, std::uint64_t tenant = 7) {
    return rig.run(temps_put(*store, tenant, session, name, kTextColumn, rows, {{12, 3}}));
  }
  // The ASSERT macros work only in functions returning void, so a failed listing is reported with
  // EXPECT and the loop is guarded separately.
  std::vector<std::string> keys(const std::string& session) {
    auto list = rig.run(temps_list(*store, 7, session));
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    if (list)
      for (const auto& [key, meta] : *list) out.push_back(key);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, TempTables, test::both_backends(), test::backend_name);

// The key is the name in lower case, while the metadata keeps the spelling of the first store. The
// second put replaces the rows, the count and the packed size, but not "Sales".
TEST_P(TempTables, NamesDifferingInCaseAreOneTableThatKeepsItsFirstName) {
  ASSERT_TRUE(put("s1", "Sales", random_rows(1, 3)));
  const query::TempRows second = random_rows(2, 5);
  ASSERT_TRUE(put("s1", "sales", second));
  auto list = rig.run(temps_list(*store, 7, "s1"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].first, "sales");
  const TempMeta meta{kTextColumn, 5, pack_temp_rows(second).size(), {{12, 3}}, "Sales"};
  EXPECT_EQ((*list)[0].second, meta);
  EXPECT_EQ(rig.run(temps_meta(*store, 7, "s1", "SALES")).value(), meta);
  if (redis()) {
    // HKEYS prints one field a line, so this also shows that no second field was left under
    // "Sales". The rows live under a key of their own, checked next.
    EXPECT_EQ(SuiteRedis::cli({"HKEYS", "tbx:q:7:s1:temps"}), "sales");
    EXPECT_EQ(SuiteRedis::cli({"EXISTS", "tbx:q:7:s1:t:sales"}), "1");
  }
}

TEST_P(TempTables, ReadGivesTheRowsBackWithNonFiniteNumbersBlank) {
  const query::TempRows rows(std::vector<query::Row>{
      {FormulaValue::number(1.5), FormulaValue::text(""), FormulaValue::boolean(false), FormulaValue::blank()},
      {FormulaValue::number(std::nan("")), FormulaValue::number(-INFINITY)},
      {}});
  ASSERT_TRUE(put("s1", "T", rows));
  auto read = rig.run(temps_read(*store, 7, "s1", "t"));
  // The results are nested: the outer one fails when the store does, the inner one is empty when
  // there is no such table, and the rows inside carry an error of their own.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->meta.rows, 3u);
  EXPECT_EQ((*read)->meta.name, "T");
  ASSERT_TRUE((*read)->rows);
  // JSON has no NaN or infinity, so both come back as blanks and the row keeps its two cells.
  const query::TempRows expected(std::vector<query::Row>{
      {FormulaValue::number(1.5), FormulaValue::text(""), FormulaValue::boolean(false), FormulaValue::blank()},
      {FormulaValue::blank(), FormulaValue::blank()},
      {}});
  EXPECT_EQ(*(*read)->rows, expected);
  // A table that is not there is a successful read of nothing, not an error.
  EXPECT_EQ(rig.run(temps_read(*store, 7, "s1", "missing")).value(), std::nullopt);
}

TEST_P(TempTables, ListsAreInKeyByteOrderAndRemovalsSayWhetherATableWasThere) {
  EXPECT_EQ(keys("s1"), std::vector<std::string>{}) << "no tables is an empty list, not an error";
  for (const char* name : {"b", "\xc3\xa9", "a", "ab"}) ASSERT_TRUE(put("s1", name, random_rows(3, 1)));
  // The last name is é in UTF-8. Its first byte, 0xC3, is above all ASCII when bytes are compared
  // unsigned; as signed chars it would sort first.
  EXPECT_EQ(keys("s1"), (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(rig.run(temps_remove(*store, 7, "s1", "missing")), false);
  // Removal folds case as storing does, so "AB" removes "ab", and the second attempt finds
  // nothing.
  EXPECT_EQ(rig.run(temps_remove(*store, 7, "s1", "AB")), true);
  EXPECT_EQ(rig.run(temps_remove(*store, 7, "s1", "ab")), false);
  EXPECT_EQ(keys("s1"), (std::vector<std::string>{"a", "b", "\xc3\xa9"}));
  if (redis()) {
    EXPECT_EQ(SuiteRedis::cli({"EXISTS", "tbx:q:7:s1:t:ab"}), "0");
  }
  EXPECT_EQ(keys("s2"), std::vector<std::string>{});
}

// With limits of one, two and three times a single table's size, each quota can be reached exactly
// and then passed by one more table. The messages say 0 MB because these sizes are all below one
// mebibyte.
TEST_P(TempTables, EachQuotaCountsWhatItShould) {
  const query::TempRows table = random_rows(4);
  const std::uint64_t size = pack_temp_rows(table).size();
  QuerySettings settings;
  settings.temp_table_bytes = size;
  settings.temp_tab_bytes = 2 * size;
  settings.temp_workspace_bytes = 3 * size;
  open(settings);
  open_sessions();
  const auto refused = [](const std::expected<void, TempStoreError>& put) {
    return put ? std::string("stored") : put.error().message;
  };

  // One row more than the 200 that set the limit is enough to pass it.
  EXPECT_EQ(refused(put("s1", "big", random_rows(5, 201))),
            "#big would take 0 MB compressed; a temp table holds at most 0 MB. Narrow it with WHERE or fewer columns");
  ASSERT_TRUE(put("s1", "a", table));
  ASSERT_TRUE(put("s1", "A", table)) << "a replaced table does not count against its tab";
  ASSERT_TRUE(put("s2", "a", table));
  // s1 holds `size` and s2 `size`: with a second table s1 reaches the workspace limit exactly,
  // which it could not if its own tables were counted among the other sessions' too.
  ASSERT_TRUE(put("s1", "b", table));
  // s1 already holds two tables and the workspace three, so a third for s1 breaks both limits. The
  // message shows that the tab's quota is reported first.
  EXPECT_EQ(refused(put("s1", "c", table)),
            "This tab's temp tables would take more than 0 MB. Drop some with DROP TABLE first");
  // s2 would hold two tables, which its tab allows, but the workspace would hold four against a
  // limit of three.
  EXPECT_EQ(refused(put("s2", "b", table)),
            "The workspace's temp tables would take more than 0 MB. Close some query tabs first");
  EXPECT_EQ(keys("s2"), std::vector<std::string>{"a"}) << "a refusal stores nothing";
  // Workspace 8 has a session with the same name, so the totals must be told apart by workspace
  // and not by session alone.
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 8, 3, {})));
  EXPECT_TRUE(put("s1", "a", table, 8)) << "another workspace's tables do not count";
}

// The in-process store needs the session to exist. Over Redis a put without session metadata
// succeeds, with a lifetime of its own, as the next test shows.
TEST(TempTablesInProcess, AStoreIntoAnEndedSessionFails) {
  StoreRig rig;
  auto store = rig.store(std::nullopt);
  auto put = rig.run(temps_put(*store, 7, "gone", "t", kTextColumn, random_rows(6, 1), {}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), (TempStoreError{TempStoreError::Kind::Failure, "the session has ended"}));
}

// ---- Redis only

class RedisTempTables : public test::RedisStoreTest {};

TEST_F(RedisTempTables, RowsLiveWhatIsLeftOfTheSessionElseTwentyMinutes) {
  auto store = rig.store(url());
  const auto put = [&](const std::string& session) {
    return rig.run(temps_put(*store, 7, session, "T", kTextColumn, random_rows(7, 1), {}));
  };
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, {})));
  // Shortening the session's life to 300 seconds makes it distinct from the 1200 of the fallback,
  // so the TTLs below can only have come from the session.
  ASSERT_EQ(SuiteRedis::cli({"EXPIRE", "tbx:q:7:s1:meta", "300"}), "1");
  ASSERT_TRUE(put("s1"));
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:s1:temps"}), "300");
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:s1:t:t"}), "300");
  // There is no metadata key to take a life from, so the rows get 20 * 60 = 1200 seconds.
  ASSERT_TRUE(put("no-meta"));
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:no-meta:t:t"}), "1200");
  // A key set without an expiry has no remaining time to copy. The rows must still get the 1200
  // seconds rather than live as long as the key.
  ASSERT_EQ(SuiteRedis::cli({"SET", "tbx:q:7:forever:meta", "x"}), "OK");
  ASSERT_TRUE(put("forever"));
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:forever:temps"}), "1200");
}

TEST_F(RedisTempTables, MetadataThatDoesNotReadIsLeftOut) {
  auto store = rig.store(url());
  ASSERT_TRUE(rig.run(temps_put(*store, 7, "s1", "good", kTextColumn, random_rows(8, 1), {})));
  // This is valid JSON but lacks the other fields of the metadata. It must neither fail the whole
  // list nor be returned by a direct lookup.
  ASSERT_EQ(SuiteRedis::cli({"HSET", "tbx:q:7:s1:temps", "bad", "{\"rows\":1}"}), "1");
  auto list = rig.run(temps_list(*store, 7, "s1"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].first, "good");
  EXPECT_EQ(rig.run(temps_meta(*store, 7, "s1", "bad")).value(), std::nullopt);
  // Only the rows' key is deleted, so the metadata still says that the table exists. The read then
  // returns the table with an error in place of its rows, unlike the empty result for an unknown
  // name.
  ASSERT_EQ(SuiteRedis::cli({"DEL", "tbx:q:7:s1:t:good"}), "1");
  auto read = rig.run(temps_read(*store, 7, "s1", "good"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->rows, std::unexpected(std::string("the table's rows are gone")));
}

// Finds the exact total by trying two limits one byte apart. A hash missed by the scan would let
// the lower limit pass, and one counted twice or wrongly included would make the upper one refuse.
TEST_F(RedisTempTables, TheWorkspaceTotalWalksEveryScanStepAndOnlyItsOwnSessionsHashes) {
  const std::string meta = R"({"columns":[],"rows":0,"bytes":1000,"sources":[],"name":"x"})";
  const std::string seed =
      R"(for i = 1, 1200 do redis.call("HSET", "tbx:q:7:s" .. i .. ":temps", "x", ARGV[1], "y", ARGV[1]) end return 1)";
  ASSERT_EQ(SuiteRedis::cli({"EVAL", seed, "0", meta}), "1");
  const std::string huge = R"({"columns":[],"rows":0,"bytes":1000000000,"sources":[],"name":"x"})";
  // The first three must not count: a session part with a colon in it, workspace 71, which merely
  // starts with 7, and an empty session. The fourth belongs to the session that stores below, so
  // its 1,000,000,000 bytes do count.
  for (const char* key : {"tbx:q:7:a:b:temps", "tbx:q:71:s1:temps", "tbx:q:7::temps", "tbx:q:7:mine:temps"})
    ASSERT_EQ(SuiteRedis::cli({"HSET", key, "x", huge}), "1") << key;
  // A field that cannot be read adds nothing to the total, and the other two tables of s5 still
  // count.
  ASSERT_EQ(SuiteRedis::cli({"HSET", "tbx:q:7:s5:temps", "z", "not json"}), "1");

  const query::TempRows table = random_rows(9, 1);
  const std::uint64_t size = pack_temp_rows(table).size();
  // 1200 sessions of 2 tables of 1000 bytes make 2,400,000. The limits below add the huge table of
  // "mine" and the packed size of the new one.
  const std::uint64_t elsewhere = 1200 * 2 * 1000;
  const auto put_with_limit = [&](std::uint64_t workspace_limit) {
    QuerySettings settings;
    settings.temp_tab_bytes = 2'000'000'000;  // room for "mine"'s own huge table
    settings.temp_workspace_bytes = workspace_limit;
    auto store = rig.store(url(), settings);
    return rig.run(temps_put(*store, 7, "mine", "t", kTextColumn, table, {}));
  };
  // The refusal has to come first: it stores nothing, so the second call starts from the same
  // total, whereas a successful put would change it.
  EXPECT_FALSE(put_with_limit(elsewhere + 1'000'000'000 + size - 1));
  EXPECT_TRUE(put_with_limit(elsewhere + 1'000'000'000 + size));
}

TEST(RedisTempTableFailures, ARedisFailureIsAFailureWithItsText) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  // A server of its own, because the test shuts it down and the other tests still need theirs.
  RedisServer server;
  StoreRig rig;
  auto store = rig.store(server.url());
  // The store is made while the server runs, so the calls below meet a server that has gone away.
  server.shutdown_nosave();
  auto put = rig.run(temps_put(*store, 7, "s1", "t", kTextColumn, random_rows(10, 1), {}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, TempStoreError::Kind::Failure);
  // The wording comes from the failed connection, so the test asks only that there is some.
  EXPECT_FALSE(put.error().message.empty());
  // These are false because the results hold errors. An empty list, a removal that found nothing
  // or a missing table would be a success here and fail the checks, so an outage cannot pass for
  // "no tables".
  EXPECT_FALSE(rig.run(temps_list(*store, 7, "s1")));
  EXPECT_FALSE(rig.run(temps_remove(*store, 7, "s1", "t")));
  EXPECT_FALSE(rig.run(temps_read(*store, 7, "s1", "t")));
}

}  // namespace
}  // namespace tabrix::api
