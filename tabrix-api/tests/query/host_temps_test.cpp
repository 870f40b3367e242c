// Temp tables through the run's host: the access fingerprint against an outside SipHash (Python),
// a session's tables across runs over both store back ends (two stores on one Redis stand for two
// replicas), the drop when the caller's access to a source changed, and the run's own map.
#include "query/host_temps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/query_store_rig.hpp"
#include "query/session_records.hpp"
#include "query/temp_store.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::host_temps_test {
namespace {

namespace asio = boost::asio;
using formula::FormulaValue;
using query::ScriptError;
using test::Backend;
using test::StoreRig;
using test::SuiteRedis;

// Checks the hash that fingerprints a caller's row access, then the temp tables whose later use
// depends on it. Storing a table records, for each source dataset, a fingerprint of the access the
// caller had; using it in a later run compares that with the access of the moment and drops the
// table on a difference. CallerAccess plays the caller's permissions and can be changed between
// two runs. SessionTemps opens a session in the store before runs may keep tables in it, and its
// helpers pass the shared access and limits to the host functions. The last test covers a run
// without a session, whose tables are neither fingerprinted nor kept.
constexpr std::uint64_t kTenant = 7;
constexpr std::uint64_t kSales = 12;
constexpr std::uint64_t kCosts = 15;

// ---- The fingerprint ----

// SipHash with c compression and d finalisation rounds, checked first against the published
// SipHash-2-4 vectors of its authors (key 00..0f; messages 00, 00 01, …), then printing, for each
// input line "k0 k1 hex", SipHash-1-3 of the bytes.
constexpr std::string_view kSipHash = R"(import sys
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def siphash(c, d, k0, k1, m):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    def rnd():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)
    tail = len(m) % 8
    blocks = [int.from_bytes(m[i:i + 8], "little") for i in range(0, len(m) - tail, 8)]
    blocks.append(int.from_bytes(m[len(m) - tail:], "little") | ((len(m) & 0xff) << 56))
    for b in blocks:
        v[3] ^= b
        for _ in range(c): rnd()
        v[0] ^= b
    v[2] ^= 0xff
    for _ in range(d): rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]
key = bytes(range(16))
k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little")
assert siphash(2, 4, k0, k1, b"") == 0x726fdb47dd0e0e31
assert siphash(2, 4, k0, k1, bytes(range(15))) == 0xa129ca6149be45e5
for line in open(sys.argv[1]):
    a, b, h = line.split(" ")
    print(siphash(1, 3, int(a), int(b), bytes.fromhex(h.strip())))
)";

// Covers two keys at 34 lengths and one long input, 69 hashes in all. The script first tests
// itself on known vectors, so a fault in it shows as a failed oracle and not as a wrong hash.
TEST(AccessFingerprint, SipHash13AgreesWithAnOutsideImplementation) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed: skipped";
  struct Input {
    std::uint64_t k0, k1;
    std::string bytes;
  };
  std::vector<Input> inputs;
  std::string counting;
  // Every length up to four words, so that each tail length meets both keys.
  for (std::size_t n = 0; n <= 33; ++n) {
    inputs.push_back({0, 0, counting});
    // This key is the bytes 00 to 0f read as two little-endian words, the same key the script
    // builds for its own check.
    inputs.push_back({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, counting});
    // The bytes start at 250 and go up by 37 modulo 256, so the next is 31. Values above 127 turn
    // up among them, which would expose a hash that reads its bytes as signed.
    counting.push_back(static_cast<char>(n * 37 + 250));
  }
  // Longer than 255 bytes, so the length put into the last block wraps: 300 & 0xff is 44.
  inputs.push_back({0, 0, std::string(300, '\xff')});
  std::vector<std::string> lines;
  // The bytes travel as hex because they include newlines and zeros, which would break a format of
  // one input per line.
  for (const Input& in : inputs) lines.push_back(fmt::format("{} {} {}", in.k0, in.k1, core::test::hex_line(in.bytes)));
  const auto printed = core::test::python_output(kSipHash, lines);
  ASSERT_TRUE(printed) << "the oracle failed (its own SipHash-2-4 vectors included)";
  std::istringstream answers(*printed);
  // Answers come back one per line in the order of the inputs, so the two are walked together.
  for (const Input& in : inputs) {
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected));
    // Compared as decimal text, the form in which the script prints its number.
    EXPECT_EQ(std::to_string(siphash_1_3(in.k0, in.k1, in.bytes)), expected)
        << "length " << in.bytes.size() << " key " << in.k0;
  }
}

// Stored tables carry the fingerprint into later runs of other processes and builds: a change of
// the feed or the hash must show here before it drops every stored table.
TEST(AccessFingerprint, StaysFixedAndTellsRecordsApart) {
  const core::RowFilter north = core::ValueRules{{core::ValueRule{{"Region", {"North", "East"}}}}};
  // The bytes fed to the hash are checked as well as the hash, so a failure tells whether the
  // encoding or the hashing changed.
  const std::string feed = access_fingerprint_bytes(ItemAccess{north});
  // present, ValueRules (1), one rule of one entry: "Region", two texts.
  std::string expected = std::string("\x01\x01", 2) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                         std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x06\0\0\0\0\0\0\0", 8) + "Region" +
                         std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x05\0\0\0\0\0\0\0", 8) + "North" +
                         std::string("\x04\0\0\0\0\0\0\0", 8) + "East";
  // Counts and text lengths are eight bytes, lowest first, and each text follows its length. Here
  // that gives 65 bytes: 2 for the tags, 24 for the two counts and the length of Region, 6 for
  // Region, 8 for the count of values, then 8 + 5 and 8 + 4 for North and East.
  EXPECT_EQ(feed, expected);
  // An empty access is a single zero byte, where one that is present starts with 1. Both are
  // hashed with a key of two zeros, so the result is the same in each process.
  EXPECT_EQ(access_fingerprint(ItemAccess{}), siphash_1_3(0, 0, std::string(1, '\0')));
  EXPECT_EQ(access_fingerprint(ItemAccess{north}), siphash_1_3(0, 0, expected));

  // Picked as near misses: one text NorthEast against North and East, one rule with two values
  // against two rules, the same three texts split differently between columns and keys, and the
  // same two filters in the other order. A feed without its counts and lengths would print some of
  // them alike.
  const ItemAccess records[] = {
      ItemAccess{},
      ItemAccess{core::AllRows{}},
      ItemAccess{core::NoRows{}},
      ItemAccess{north},
      ItemAccess{core::ValueRules{{core::ValueRule{{"Region", {"NorthEast"}}}}}},
      ItemAccess{core::ValueRules{{core::ValueRule{{"Region", {"North"}}}, core::ValueRule{{"Region", {"East"}}}}}},
      ItemAccess{core::KeySet{{"ID"}, {"1", "2"}}},
      ItemAccess{core::KeySet{{"ID", "1"}, {"2"}}},
      ItemAccess{core::AllOf{{north, core::KeySet{{"ID"}, {"1"}}}}},
      ItemAccess{core::AllOf{{core::KeySet{{"ID"}, {"1"}}, north}}},
  };
  // A set keeps equal prints once, so a collision leaves it smaller than the list of records.
  std::set<std::uint64_t> seen;
  for (const ItemAccess& access : records) {
    EXPECT_EQ(access_fingerprint(access), access_fingerprint(ItemAccess(access))) << "equal records, equal prints";
    seen.insert(access_fingerprint(access));
  }
  EXPECT_EQ(seen.size(), std::size(records)) << "different records printed alike";
}

// ---- Tables through the host ----

query::TempTable table_of(std::vector<std::string> regions) {
  // The Region column names kSales as its origin whatever sources the table is later stored with.
  // The n column has no origin and numbers the rows from 1; an empty list gives both columns and
  // no rows.
  query::TempTable table;
  table.columns = {query::ResultColumn{"Region", query::ColumnOrigin{"Region", kSales}, query::ValueKind::Text},
                   query::ResultColumn{"n", std::nullopt, query::ValueKind::Number}};
  double n = 0;
  for (std::string& region : regions) table.rows.push_back({FormulaValue::text(std::move(region)), FormulaValue::number(++n)});
  return table;
}

// Keeps the order of the list, so a comparison also checks how the tables were sorted.
std::vector<std::string> labels(const std::vector<TempTableDescription>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.label);
  return out;
}

/// The caller's access as the test sets it: datasets it may no longer read, and its row access per
/// dataset (every row where none is set); lookups of `failing` fail.
struct CallerAccess {
  // Asked through may_read, apart from the row access below, so a test can take away the dataset
  // while its rows stay unchanged.
  std::set<std::uint64_t> unreadable;
  std::map<std::uint64_t, ItemAccess> rows;
  std::set<std::uint64_t> failing;
  // Counts failed lookups too, since it rises before the outcome is known.
  int lookups = 0;

  RunCaller caller() {
    RunCaller c;
    c.workspace_id = kTenant;
    // Holds a pointer to this CallerAccess, not a copy of its state: a change made after the
    // caller was built counts at the next question. The object must outlive the caller.
    c.may_read = [this](std::uint64_t dataset) -> asio::awaitable<std::expected<void, ScriptError>> {
      if (unreadable.contains(dataset))
        co_return std::unexpected(ScriptError::make("no permission on this item", query::kScriptAskRefused));
      co_return std::expected<void, ScriptError>{};
    };
    return c;
  }
  // Like may_read, it answers from the state at the time of the call. A dataset without an entry
  // yields an empty ItemAccess, which has a fingerprint of its own.
  ItemAccessLookup lookup() {
    return [this](std::uint64_t dataset) -> asio::awaitable<std::expected<ItemAccess, ScriptError>> {
      ++lookups;
      if (failing.contains(dataset))
        co_return std::unexpected(ScriptError::make("not a member of this tenant", query::kScriptAskRefused));
      const auto found = rows.find(dataset);
      co_return found == rows.end() ? ItemAccess{} : found->second;
    };
  }
};

// Runs its tests once for each store back end. Two stores, first and second, let a test write
// through one and read through the other.
class SessionTemps : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { SuiteRedis::start(); }
  static void TearDownTestSuite() { SuiteRedis::stop(); }
  void SetUp() override {
    // A skip leaves SetUp at once, so the stores are not opened and the test body does not run.
    if (GetParam() == Backend::Redis && !SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    open(QuerySettings{});
  }
  // May be called again within a test to change the settings: it replaces both stores and puts the
  // session anew. Run objects made earlier still hold the old store.
  void open(const QuerySettings& settings) {
    const bool redis = GetParam() == Backend::Redis;
    const std::optional<std::string> url = redis ? std::optional(SuiteRedis::server->url()) : std::nullopt;
    first = rig.store(url, settings);
    // With Redis a second process's store sees what the first wrote; in process there is one store.
    second = redis ? rig.store(url, settings) : first;
    // Tables can only be kept in a session that exists. It is put through first alone, so over
    // Redis second has to find it there.
    ASSERT_TRUE(rig.run(put_query_session(*first, "tab", kTenant, 3, {})));
  }
  /// A new run of the tab, through `store`.
  RunTempTables run_of(const std::shared_ptr<QueryStore>& store) {
    return RunTempTables(TempTableSession{store, "tab"});
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rig.run(std::move(a));
  }
  std::expected<void, ScriptError> store(RunTempTables& temps, std::string name, query::TempTable table,
                                         std::vector<std::uint64_t> sources) {
    // Caller and lookup stay in locals until run returns, because the lookup's coroutine reaches
    // its captures through the closure.
    const RunCaller c = access.caller();
    const ItemAccessLookup lookup = access.lookup();
    return run(store_temp_table(c, temps, lookup, limits, std::move(name), std::move(table), std::move(sources)));
  }
  // An error means the table was refused, an empty success that there is none by this name.
  std::expected<std::optional<query::TempTable>, ScriptError> usable(RunTempTables& temps, std::string name) {
    const RunCaller c = access.caller();
    const ItemAccessLookup lookup = access.lookup();
    return run(usable_temp_table(c, temps, lookup, std::move(name)));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_sources(const std::string& name) {
    // Reads the stored description directly, without the access check that usable makes and which
    // could drop the table. Each pair is a dataset and the fingerprint of the access to it.
    auto meta = run(temps_meta(*first, kTenant, "tab", name));
    EXPECT_TRUE(meta && *meta);
    return meta && *meta ? (*meta)->sources : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  }

  // Declared before the stores, so it is destroyed after the fixture has let go of them.
  StoreRig rig;
  std::shared_ptr<QueryStore> first, second;
  CallerAccess access;
  // Keeps its defaults unless a test lowers the row cap.
  query::QueryLimits limits;
};

// Walks one table through store, read, replace, list and drop, with its name in a different case
// nearly each time. Only the first store goes through first; the rest happens in a second run on
// second.
TEST_P(SessionTemps, ATableStoredInOneRunIsReadInTheTabsNext) {
  RunTempTables one = run_of(first);
  ASSERT_TRUE(store(one, "Sales", table_of({"North", "South"}), {kSales}));

  RunTempTables next = run_of(second);
  auto read = usable(next, "sales");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  // Built anew, because the table that was stored has been moved away.
  const query::TempTable expected = table_of({"North", "South"});
  EXPECT_EQ((*read)->rows, expected.rows);
  ASSERT_EQ((*read)->columns.size(), 2u);
  EXPECT_EQ((*read)->columns[0].origin, (query::ColumnOrigin{"Region", kSales}));
  EXPECT_EQ((*read)->columns[1].kind, query::ValueKind::Number);

  // Replaced as SALES, it keeps the label of its first name.
  ASSERT_TRUE(store(next, "SALES", table_of({"East"}), {}));
  ASSERT_TRUE(store(next, "a", table_of({}), {}));
  const RunCaller c = access.caller();
  auto described = run(describe_temp_table(c, next, "sales"));
  ASSERT_TRUE(described && *described);
  EXPECT_EQ((*described)->label, "#Sales");
  // One row and not three: storing under a known name replaces the rows and does not add to them.
  EXPECT_EQ((*described)->rows, 1u);
  const TempTableDescription want{"#Sales", expected.columns, 1};
  EXPECT_EQ(core::json::to_compact(temp_table_list_value(std::span(&**described, 1))),
            core::json::to_compact(temp_table_list_value(std::span(&want, 1))));
  auto listed = run(list_temp_tables(c, next));
  ASSERT_TRUE(listed);
  // Sorted without regard to case. In byte order #Sales would come first, since S is below a.
  EXPECT_EQ(labels(*listed), (std::vector<std::string>{"#a", "#Sales"}));
  // The exact text is pinned, including that a column without an origin has no source member.
  EXPECT_EQ(core::json::to_compact(temp_table_list_value(*listed)),
            R"([{"name":"#a","rows":0,"columns":[{"name":"Region","type":"text","source":{"datasetId":12,)"
            R"("field":"Region"}},{"name":"n","type":"number"}]},{"name":"#Sales","rows":1,"columns":[{"name":)"
            R"("Region","type":"text","source":{"datasetId":12,"field":"Region"}},{"name":"n","type":"number"}]}])");
  // The name here is without the # that the label carries.
  EXPECT_EQ(temp_table_info(listed->back()).name, "Sales");

  auto dropped = run(drop_temp_table(c, next, "SaLeS"));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(*dropped);
  auto again = run(drop_temp_table(c, next, "sales"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "dropping what is not there is no error";
  auto gone = usable(next, "sales");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_P(SessionTemps, ATableIsDroppedOnceTheCallersAccessToItsSourceChanged) {
  const std::string dropped =
      "#t was dropped: your access to the data it came from has changed. Run the statements that made it again";
  struct Case {
    const char* what;
    void (*change)(CallerAccess&);
  };
  // Only kCosts is touched, though the table also comes from kSales: one changed source is enough
  // to lose the table.
  const Case cases[] = {
      {"the dataset was unshared", [](CallerAccess& a) { a.unreadable.insert(kCosts); }},
      {"the row access narrowed",
       [](CallerAccess& a) { a.rows[kCosts] = ItemAccess{core::ValueRules{{core::ValueRule{{"Region", {"North"}}}}}}; }},
      {"the access lookup fails", [](CallerAccess& a) { a.failing.insert(kCosts); }},
  };
  for (const Case& c : cases) {
    // Assigned in place, so each case starts from full access and the change of the case before
    // does not leak into this one.
    access = CallerAccess{};
    RunTempTables one = run_of(first);
    ASSERT_TRUE(store(one, "t", table_of({"North"}), {kSales, kCosts})) << c.what;
    ASSERT_TRUE(store(one, "free", table_of({"Literal"}), {})) << c.what;

    // The change falls between the two runs, after the fingerprints were stored.
    c.change(access);
    RunTempTables next = run_of(second);
    const RunCaller caller = access.caller();
    auto described = run(describe_temp_table(caller, next, "t"));
    ASSERT_TRUE(described && *described) << c.what << ": describing checks nothing";
    auto refused = usable(next, "t");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), ScriptError::make(dropped, query::kScriptAskRefused)) << c.what;
    // The reason is given once. The refusal has already removed the table, so asking again finds
    // none and is no error.
    auto after = usable(next, "t");
    ASSERT_TRUE(after) << c.what;
    EXPECT_FALSE(*after) << c.what << ": the table is gone";
    auto free = usable(next, "free");
    ASSERT_TRUE(free && *free) << c.what << ": a table of no dataset is always usable";
  }

  // The same access in a later run keeps the table.
  access = CallerAccess{};
  // A narrowed access that stays the same is no reason to drop: what counts is whether it differs
  // from the stored one, not how much it allows.
  access.rows[kSales] = ItemAccess{core::KeySet{{"ID"}, {"1"}}};
  RunTempTables one = run_of(first);
  ASSERT_TRUE(store(one, "t", table_of({"North"}), {kSales}));
  RunTempTables next = run_of(second);
  auto kept = usable(next, "t");
  ASSERT_TRUE(kept && *kept);
}

TEST_P(SessionTemps, AnInsertFromANewDatasetAddsItsSourceAndKeepsTheEarlierOnes) {
  // Gives the two datasets different access, so a fingerprint stored with the wrong source would
  // show.
  access.rows[kCosts] = ItemAccess{core::NoRows{}};
  RunTempTables temps = run_of(first);
  // The same source twice is recorded once.
  ASSERT_TRUE(store(temps, "t", table_of({"North"}), {kSales, kSales}));
  ASSERT_TRUE(store(temps, "T", table_of({"North", "South"}), {kCosts, kSales}));
  // An empty list of sources does not clear the earlier ones: the rows may still derive from them.
  ASSERT_TRUE(store(temps, "t", table_of({"North", "South"}), {}));
  // In the order in which the sources first appeared, so kSales stays in front although the second
  // store names kCosts first.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {kSales, access_fingerprint(ItemAccess{})}, {kCosts, access_fingerprint(ItemAccess{core::NoRows{}})}};
  EXPECT_EQ(stored_sources("t"), expected);
  EXPECT_EQ(access.lookups, 2) << "each new source is looked up once";

  // A source whose access lookup fails stores nothing.
  access.failing.insert(99);
  // Had this gone through, the table would now be empty; the two rows read below show that the
  // lookup comes before the write.
  auto refused = store(temps, "t", table_of({}), {99});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ScriptError::make("not a member of this tenant", query::kScriptAskRefused));
  auto still = usable(temps, "t");
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->rows.size(), 2u);
  EXPECT_EQ(stored_sources("t"), expected);
}

TEST_P(SessionTemps, TheRowCapAndTheStoresQuotasRefuseWithTheirNumbers) {
  // The cap is inclusive: three rows pass, four are refused, and the message gives both numbers.
  limits.max_temp_table_rows = 3;
  RunTempTables temps = run_of(first);
  ASSERT_TRUE(store(temps, "t", table_of({"a", "b", "c"}), {})) << "exactly the cap passes";
  auto over = store(temps, "u", table_of({"a", "b", "c", "d"}), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            ScriptError::make("#u would hold 4 rows; a temp table holds at most 3", query::kScriptTimedOut));
  const RunCaller c = access.caller();
  // The refused table must not leave even a description behind.
  auto none = run(describe_temp_table(c, temps, "u"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  QuerySettings tiny;
  // One byte is less than any table takes, so the store's own quota refuses a table that is well
  // within the row cap.
  tiny.temp_table_bytes = 1;
  open(tiny);
  RunTempTables small = run_of(first);
  auto quota = store(small, "Big", table_of({"a"}), {});
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().number, query::kScriptTimedOut);
  // The store's message has the name in lower case, unlike the label. A table this small shows as
  // 0 MB, and only the start is compared.
  EXPECT_TRUE(quota.error().message.starts_with("#big would take 0 MB compressed")) << quota.error().message;
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTemps, test::both_backends(), test::backend_name);

// Only Redis keeps a table's rows under a key of their own, which may expire before its description.
class RedisSessionTemps : public SessionTemps {};

TEST_P(RedisSessionTemps, ATableWhoseRowsExpiredBeforeItsDescriptionIsGone) {
  RunTempTables temps = run_of(first);
  ASSERT_TRUE(store(temps, "t", table_of({"North"}), {kSales}));
  // Stands for the expiry. The reply 1 proves that the key existed, so the test cannot pass by
  // deleting nothing.
  ASSERT_EQ(SuiteRedis::cli({"DEL", temp_table_key(kTenant, "tab", "t")}), "1");
  auto read = usable(temps, "t");
  ASSERT_TRUE(read) << read.error().message;
  // A description alone does not make a table: the answer is that there is none, not an error.
  EXPECT_FALSE(*read);
}

INSTANTIATE_TEST_SUITE_P(Redis, RedisSessionTemps, ::testing::Values(Backend::Redis), test::backend_name);

TEST(SessionTempFailures, AnEndedInProcessSessionIsAStoreFailure) {
  StoreRig rig;
  auto store = rig.store(std::nullopt);
  // No session was put under this name, so the store has nowhere to keep the table and the run is
  // told that the session has ended.
  RunTempTables temps(TempTableSession{store, "gone"});
  CallerAccess access;
  const RunCaller c = access.caller();
  const ItemAccessLookup lookup = access.lookup();
  const query::QueryLimits limits;
  auto put = rig.run(store_temp_table(c, temps, lookup, limits, "t", table_of({"a"}), {}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), ScriptError::make("the session has ended", query::kScriptRefused));
}

TEST(RunOwnTemps, TablesOfARunWithoutASessionEndWithItAndListInByteOrder) {
  StoreRig rig;
  CallerAccess access;
  access.unreadable.insert(kSales);  // never asked: the run's own tables are not checked
  const RunCaller c = access.caller();
  const ItemAccessLookup lookup = access.lookup();
  query::QueryLimits limits;
  limits.max_temp_table_rows = 2;
  // Made without a session, so the tables stay in this object and no store takes part.
  RunTempTables temps;
  // The names b and B are two tables here, where a session would take the second for a replacement
  // of the first.
  for (const char* name : {"b", "a", "B"})
    ASSERT_TRUE(rig.run(store_temp_table(c, temps, lookup, limits, name, table_of({name}), {kSales})));
  // The row cap holds without a session too, with the same error number.
  auto over = rig.run(store_temp_table(c, temps, lookup, limits, "c", table_of({"1", "2", "3"}), {}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().number, query::kScriptTimedOut);
  // Three tables were stored with kSales as their source, yet no access was looked up: these
  // tables cannot outlast the run in which the caller read the data.
  EXPECT_EQ(access.lookups, 0);

  auto listed = rig.run(list_temp_tables(c, temps));
  ASSERT_TRUE(listed);
  // In ASCII B is 0x42, a is 0x61 and b is 0x62, so the capital comes first.
  EXPECT_EQ(labels(*listed), (std::vector<std::string>{"#B", "#a", "#b"}));
  auto read = rig.run(usable_temp_table(c, temps, lookup, "B"));
  ASSERT_TRUE(read && *read);
  // The row still says B, so storing b and B did not overwrite one another.
  EXPECT_EQ((*read)->rows[0][0], FormulaValue::text("B"));
  auto other_case = rig.run(usable_temp_table(c, temps, lookup, "A"));
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case) << "the run's own names are exact";
  auto described = rig.run(describe_temp_table(c, temps, "a"));
  ASSERT_TRUE(described && *described);
  EXPECT_EQ((*described)->label, "#a");
  EXPECT_EQ((*described)->rows, 1u);
  auto dropped = rig.run(drop_temp_table(c, temps, "a"));
  ASSERT_TRUE(dropped && *dropped);

  RunTempTables next;
  auto nothing = rig.run(list_temp_tables(c, next));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty()) << "a later run sees nothing of the earlier one's tables";
}

}  // namespace
}  // namespace tabrix::api::host_temps_test
