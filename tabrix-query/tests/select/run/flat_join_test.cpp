// The quick paths of a grouped SELECT over a dataset, against the general ones on the same data:
// a scan that hands a reader's columns to the grouping without building rows, as values or as
// plain doubles where a chunk's column holds only numbers (against the same read record by
// record), and a join whose FROM rows are held flat and whose output goes straight
// to the grouping (against the same join with its key written again, which lists the rows). Both
// must give the same rows, plan, charges and errors. A grouping on one key, which looks groups up
// by the value, against the same key written twice.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "select/outcome_rows.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "tabrix-query/select/run/plan_form.hpp"

namespace tabrix::query {
namespace flat_join_test {

using test::blank;
using test::EnvFixture;
using test::num;
using test::txt;

// Orders and customers with what makes keys and totals hard: blanks, empty and padded texts,
// texts that read as numbers, -0, NaN and infinities, duplicate and missing customers, numbers in
// text columns. Read in chunks of 7 records, a column is all numbers in some chunks and mixed
// with texts and blanks in others.
struct Data {
  std::vector<Row> orders;     // id, customer, region, amount, code, day
  std::vector<Row> customers;  // id, segment
};

Data make_data(std::size_t orders, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Data d;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<FormulaValue> customer_keys = {num(1),  num(2),    num(3),   num(7),   txt("7"),  txt(" 7 "),
                                                   txt(""), blank(),   num(-0.0), num(0), txt("x"),  num(12),
                                                   num(40), num(2.5),  num(5e6), num(-3), txt("5000000"),
                                                   num(std::numeric_limits<double>::quiet_NaN()), num(kInf), num(-kInf)};
  const std::vector<FormulaValue> regions = {txt("emea"), txt("apac"), txt(" emea"), txt("EMEA"), blank(),
                                             txt(""),     num(5),      txt("5"),     txt("public")};
  for (std::size_t i = 0; i < orders; ++i) {
    FormulaValue customer = pick(3) == 0 ? customer_keys[pick(customer_keys.size())] : num(1 + pick(30));
    FormulaValue amount = pick(9) == 0 ? (pick(2) == 0 ? txt("12") : blank()) : num(static_cast<double>(pick(5000)) / 4);
    if (pick(400) == 0) amount = num(pick(2) == 0 ? -0.0 : -kInf);
    // Codes of one length, more than a few: some share where the grouping looks them up.
    std::string code = "k" + std::to_string(100 + pick(40));
    // Texts of short, middling and long lengths that differ only inside, too many to look up
    // without sharing slots: a memo that reads a text in parts must still tell them apart.
    static constexpr const char* kDayForms[] = {"d{:03}", "2024-01-{:04}", "2024-01-{:04}T00:00:00"};
    std::string day = fmt::format(fmt::runtime(kDayForms[pick(3)]), pick(1000));
    d.orders.push_back({num(static_cast<double>(i)), std::move(customer), regions[pick(regions.size())], std::move(amount),
                        txt(std::move(code)), txt(std::move(day))});
  }
  const std::vector<FormulaValue> segments = {txt("public"), txt("corporate"), txt("emea"), blank(), num(3), txt("5")};
  for (int id = 0; id <= 25; ++id) {
    d.customers.push_back({num(id), segments[pick(segments.size())]});
    if (id % 6 == 0) d.customers.push_back({num(id), segments[pick(segments.size())]});  // a duplicate key
  }
  d.customers.push_back({num(5e6), txt("large")});
  d.customers.push_back({num(-3), txt("negative")});
  d.customers.push_back({txt("7"), txt("texts")});
  d.customers.push_back({blank(), txt("blank")});
  d.customers.push_back({txt("x"), num(9)});
  return d;
}

// How the reader hands a chunk's records to the scan: record by record, as columns of values, or
// as columns of doubles where a chunk's column holds only numbers and with repeated texts numbered
// by identity (`ValueCodes`).
enum class Way { Records, Values, Numbers };

const char* way_name(Way way) {
  return way == Way::Records   ? " (records)"
         : way == Way::Values ? " (columns of values)"
                              : " (columns of numbers and numbered texts)";
}

// A join on many number keys, most orders meeting one customer, some two (duplicates) and some
// none, with a few keys of every other kind among them in every third stretch of 1000 orders:
// read in chunks of that size, the others come as plain numbers, a probe hands on long runs of
// pairs, and the keys' table grows as the scan meets them.
Data make_many_keys(std::size_t orders, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  constexpr std::size_t kKeys = 2400;
  const std::vector<FormulaValue> odd_keys = {blank(), txt("7"), txt(""), num(-0.0), num(2.5), num(1e7)};
  Data d;
  for (std::size_t i = 0; i < orders; ++i) {
    const bool odd = (i / 1000) % 3 == 0 && pick(50) == 0;
    FormulaValue customer = odd ? odd_keys[pick(odd_keys.size())] : num(static_cast<double>(kKeys - pick(kKeys)));
    FormulaValue amount = pick(40) == 0 ? blank() : num(static_cast<double>(pick(10'000)) / 8);
    d.orders.push_back({num(static_cast<double>(i)), std::move(customer), txt(pick(2) == 0 ? "emea" : "apac"),
                        std::move(amount), txt("k" + std::to_string(pick(30))), txt("d")});
  }
  const std::vector<FormulaValue> segments = {txt("public"), txt("corporate"), blank(), num(3)};
  for (std::size_t id = 0; id <= kKeys; id += 1 + pick(3)) {
    d.customers.push_back({num(static_cast<double>(id)), segments[pick(segments.size())]});
    if (pick(10) == 0) d.customers.push_back({num(static_cast<double>(id)), txt("again")});
  }
  d.customers.push_back({txt("7"), txt("texts")});
  d.customers.push_back({num(0.0), txt("zero")});
  d.customers.push_back({num(1e7), txt("large")});
  return d;
}

// Chunks of 7 records by default; larger ones hand a scan long stretches of rows at once.
void put_data(EnvFixture& fx, const Data& d, Way way, std::size_t chunk_rows = 7) {
  fx.host.dataset_rows.hand_columns = way != Way::Records;
  fx.host.dataset_rows.hand_numbers = way == Way::Numbers;
  fx.host.dataset_rows.hand_codes = way == Way::Numbers;
  fx.host.dataset_rows.set_chunk_rows(chunk_rows);
  DatasetTableView orders;
  orders.name = "Orders";
  orders.number = 1;
  orders.handle = 1;
  orders.stored_columns = {{"id", formula::FormulaType::Number},
                           {"customer", formula::FormulaType::Number},
                           {"region", formula::FormulaType::Text},
                           {"amount", formula::FormulaType::Number},
                           {"code", formula::FormulaType::Text},
                           {"day", formula::FormulaType::Text}};
  DatasetTableView customers;
  customers.name = "Customers";
  customers.number = 2;
  customers.handle = 2;
  customers.stored_columns = {{"id", formula::FormulaType::Number}, {"segment", formula::FormulaType::Text}};
  // The orders again with their days stored as dates: a key against them is compared as a date.
  DatasetTableView dated = orders;
  dated.name = "Dated";
  dated.number = 3;
  dated.handle = 3;
  dated.stored_columns.back().type = formula::FormulaType::Date;
  fx.host.datasets = {orders, customers, dated};
  auto order_records = test::MemoryDataset::from_rows("Orders", {"id", "customer", "region", "amount", "code", "day"}, d.orders);
  order_records.indexed = std::vector<std::string>{};
  fx.host.dataset_rows.put(1, std::move(order_records));
  auto customer_records = test::MemoryDataset::from_rows("Customers", {"id", "segment"}, d.customers);
  customer_records.indexed = std::vector<std::string>{};
  fx.host.dataset_rows.put(2, std::move(customer_records));
  // Days of a few weeks written as dates and date-times, beside the orders' own texts.
  std::vector<Row> dated_rows = d.orders;
  for (std::size_t i = 0; i < dated_rows.size(); ++i) {
    if (i % 5 == 4) continue;
    const std::string form = i % 3 == 0 ? "2024-02-{:02}T00:00:00" : "2024-02-{:02}";
    dated_rows[i].back() = txt(fmt::format(fmt::runtime(form), 1 + i * 7 % 23));
  }
  auto dated_records =
      test::MemoryDataset::from_rows("Dated", {"id", "customer", "region", "amount", "code", "day"}, dated_rows);
  dated_records.indexed = std::vector<std::string>{};
  fx.host.dataset_rows.put(3, std::move(dated_records));
  fx.host.temp_tables["picks"] = TempTableInfo{"picks", {{"cid", ValueKind::Mixed, std::nullopt}}};
  fx.host.temp_rows["picks"] = {{num(3)}, {txt("7")}, {num(3)}, {blank()}, {num(0)}, {txt(" 12")}};
}

using Outcome = test::RunOutcome;
using test::describe;

Outcome run(const Data& d, Way way, const std::string& query, std::uint64_t budget = 0, std::size_t chunk_rows = 7) {
  EnvFixture fx;
  put_data(fx, d, way, chunk_rows);
  if (budget != 0) fx.host.query_limits.max_memory_bytes = budget;
  return Outcome::of(test::run_query(fx, query), fx);
}

// Runs `general` record by record and `fast` in every way the reader hands records: every run of
// `fast` gives what `general` gives (rows, plan, charges, reads, errors). What `general` gave.
Outcome expect_as_general(const Data& d, const std::string& fast, const std::string& general, std::uint64_t budget = 0,
                          std::size_t chunk_rows = 7) {
  const Outcome want = run(d, Way::Records, general, budget, chunk_rows);
  for (const Way way : {Way::Records, Way::Values, Way::Numbers}) {
    const Outcome got = run(d, way, fast, budget, chunk_rows);
    EXPECT_EQ(got, want) << fast << way_name(way) << " budget " << budget << " chunks of " << chunk_rows << "\n"
                         << describe(got) << "\nagainst\n" << describe(want);
  }
  return want;
}

// `expect_as_general` under budgets from a sixteenth of what `fast` charges up to all of it, the
// smaller ones refused.
void expect_as_general_under_every_budget(const Data& d, const std::string& fast, const std::string& general) {
  const Outcome whole = run(d, Way::Numbers, fast);
  ASSERT_TRUE(whole.rows.has_value()) << whole.error;
  bool failed = false;
  for (std::uint64_t budget = whole.memory / 16; budget <= whole.memory; budget += whole.memory / 16) {
    failed = !expect_as_general(d, fast, general, budget).rows || failed;
  }
  EXPECT_TRUE(failed);
}

// A join key `a = b` written again so that neither side is a column: IF(TRUE, a, a) has a's
// values and kind, so the pairs it keeps are the same, but a key of the joined table that is no
// column sends the join down the general path, which lists its rows and keys them by their bytes.
std::string flat_join_key_again(const std::string& key) {
  const std::size_t eq = key.find(" = ");
  const std::string a = key.substr(0, eq);
  const std::string b = key.substr(eq + 3);
  return " AND IF(TRUE, " + a + ", " + a + ") = IF(TRUE, " + b + ", " + b + ")";
}

// Each query with a join on one key taken as it comes and with that key written again
// (`flat_join_key_again`): the general path, which keeps exactly the same pairs.
struct JoinQuery {
  std::string head;  // up to and including "ON " and the key
  std::string key;   // the key again, for the general path
  std::string tail;  // after the ON
};

// Each query, INNER and LEFT, gives over the flat join, however the reader hands its records on,
// what the general join gives.
void expect_flat_as_general(const Data& d, const std::vector<JoinQuery>& queries, std::size_t chunk_rows) {
  for (const JoinQuery& q : queries) {
    for (const std::string kind : {"", "LEFT"}) {
      std::string head = q.head;
      head.replace(head.find("{}"), 2, kind);
      const std::string general = head + flat_join_key_again(q.key) + q.tail;
      const Outcome want = expect_as_general(d, head + q.tail, general, 0, chunk_rows);
      EXPECT_TRUE(want.rows.has_value()) << general << "\n" << want.error;
    }
  }
}

TEST(FlatJoin, GivesWhatTheGeneralJoinGives) {
  const Data d = make_data(800, 11);
  const std::vector<JoinQuery> queries = {
      {"SELECT c.segment, COUNT(*), SUM(o.amount), DISTINCTCOUNT(o.customer), MIN(o.region) FROM Orders AS o "
       "{} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY c.segment"},
      {"SELECT o.region, c.segment, COUNT(*), MAX(c.id), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c "
       "ON c.id = o.customer",
       "c.id = o.customer", " GROUP BY o.region, c.segment"},
      {"SELECT c.id, COUNT(*), AVERAGE(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.region = c.segment",
       "o.region = c.segment", " GROUP BY c.id"},
      {"SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id AND "
       "o.amount > 600",
       "o.customer = c.id", " GROUP BY c.segment HAVING COUNT(*) > 1 ORDER BY 2 DESC"},
      {"SELECT UPPER(c.segment), COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY UPPER(c.segment)"},
      {"SELECT COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", ""},
      {"SELECT c.segment, MIN(o.amount), MAX(o.amount), AVERAGE(o.amount), COUNT(o.amount), MAX(o.id) FROM Orders "
       "AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY c.segment"},
      {"SELECT p.cid, COUNT(*), SUM(o.id) FROM Orders AS o {} JOIN #picks AS p ON o.customer = p.cid",
       "o.customer = p.cid", " GROUP BY p.cid"},
  };
  expect_flat_as_general(d, queries, 7);
}

TEST(FlatJoin, GivesWhatTheGeneralJoinGivesOnManyKeysAndConditions) {
  // WHERE on either side (pushed into that side's scan), sides that it empties, and long runs.
  const std::vector<JoinQuery> queries = {
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id", ""},
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE c.segment = 'public'"},
      {"SELECT c.segment, SUM(o.amount), COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY c.segment"},
      {"SELECT c.segment, SUM(o.amount), MAX(o.id) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE o.amount > 600 GROUP BY c.segment"},
      {"SELECT c.id, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE o.region = 'emea' GROUP BY c.id"},
      {"SELECT o.region, MIN(c.segment), COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY o.region"},
      // A side the WHERE empties.
      {"SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE c.segment = 'none' GROUP BY c.segment"},
      {"SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE o.id < 0 GROUP BY c.segment"},
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE o.id < 0"},
      // Conditions on the joined table tested on its columns beside the keys pushed into it.
      {"SELECT c.segment, COUNT(*), MAX(o.id) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE CONTAINS(c.segment, 'or') AND c.id > 40 GROUP BY c.segment"},
      {"SELECT COUNT(*), SUM(c.id) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE c.segment <> 'public' AND c.id <= 2000"},
  };
  expect_flat_as_general(make_many_keys(6000, 23), queries, 1000);
  expect_flat_as_general(make_data(900, 29), queries, 7);
  // The general join lists the joined table's rows, whose scan tests its keys and conditions on
  // the reader's columns as it does record by record.
  const Data many = make_many_keys(6000, 23);
  for (const std::size_t i : {std::size_t{1}, std::size_t{9}, std::size_t{10}}) {
    std::string head = queries[i].head;
    head.replace(head.find("{}"), 2, "");
    const std::string general = head + flat_join_key_again(queries[i].key) + queries[i].tail;
    expect_as_general(many, general, general, 0, 1000);
  }
}

// A join where most orders meet no customer: a few in the first tenth, none over the next eight
// (longer than two of the probe's periodic checks, with 12,000 orders), a third in the last. The customers' keys are
// mostly distinct, some twice or three times, and their segments texts of many lengths, so that
// joined rows differ in their estimates and a charge made a row early or late shows.
Data make_sparse_keys(std::size_t orders, unsigned seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  constexpr std::size_t kKeys = 3000;
  const std::vector<FormulaValue> odd_keys = {blank(), txt("7"), txt(""), num(-0.0), num(2.5), num(14)};
  Data d;
  for (std::size_t i = 0; i < orders; ++i) {
    const std::size_t part = i * 10 / orders;  // 0: few meet, 1-8: none, 9: a third
    const bool meets = part == 0 ? pick(20) == 0 : part == 9 && pick(3) == 0;
    FormulaValue customer = meets ? num(static_cast<double>(7 * (1 + pick(kKeys / 7))))
                                  : num(static_cast<double>(7 * pick(kKeys / 7) + 1 + pick(6)));
    if (pick(60) == 0) customer = odd_keys[pick(odd_keys.size())];
    FormulaValue amount = pick(30) == 0 ? blank() : num(static_cast<double>(pick(10'000)) / 8);
    d.orders.push_back({num(static_cast<double>(i)), std::move(customer), txt(pick(2) == 0 ? "emea" : "apac"),
                        std::move(amount), txt("k" + std::to_string(pick(30))), txt("d")});
  }
  for (std::size_t id = 7; id <= kKeys; id += 7) {
    for (std::size_t copies = pick(8) == 0 ? 2 + pick(2) : 1; copies != 0; --copies) {
      d.customers.push_back({num(static_cast<double>(id)), txt(std::string(1 + pick(40), 'a' + pick(26)))});
    }
  }
  d.customers.push_back({txt("7"), txt("texts")});
  d.customers.push_back({num(0.0), txt("zero")});
  d.customers.push_back({blank(), txt("blank")});
  return d;
}

// A query of several joins in its flat form and its general one: the flat form's first join key
// (`key`, as written after its ON) is written twice in the general one, which makes that a join on
// two keys and so lists every join's rows. {} in `query` is each join's kind, INNER or LEFT.
struct ChainQuery {
  std::string query;
  std::string key;
};

std::string chain_general(const ChainQuery& q, const std::string& query) {
  std::string general = query;
  const std::string on = "ON " + q.key;
  general.insert(general.find(on) + on.size(), flat_join_key_again(q.key));
  return general;
}

// Each of `queries` with every mix of INNER and LEFT joins.
std::vector<std::string> chain_kinds(const std::string& query) {
  std::vector<std::string> out = {query};
  while (out.front().find("{}") != std::string::npos) {
    std::vector<std::string> next;
    for (const std::string& q : out) {
      for (const char* kind : {"", "LEFT"}) next.push_back(std::string(q).replace(q.find("{}"), 2, kind));
    }
    out = std::move(next);
  }
  return out;
}

TEST(FlatJoin, ChainsOfJoinsGiveWhatTheGeneralJoinsGive) {
  // Each join but the last hands its rows on held flat to the next, keyed as they come: keys of
  // numbers, of texts differing by case and spaces, blanks (which meet nothing), duplicates on
  // both sides, a key read from the FROM table and one from the table joined before, a residual,
  // a subquery last, four tables.
  const std::vector<ChainQuery> queries = {
      {"SELECT c.segment, p.cid, COUNT(*), SUM(o.amount), MAX(o.region) FROM Orders AS o {} JOIN Customers AS c ON "
       "o.customer = c.id {} JOIN #picks AS p ON c.id = p.cid GROUP BY c.segment, p.cid",
       "o.customer = c.id"},
      {"SELECT p.cid, COUNT(*), SUM(c.id), MIN(c.segment) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id "
       "{} JOIN #picks AS p ON o.customer = p.cid GROUP BY p.cid",
       "o.customer = c.id"},
      {"SELECT o.region, d.id, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id "
       "{} JOIN Customers AS d ON c.segment = d.segment GROUP BY o.region, d.id",
       "o.customer = c.id"},
      {"SELECT COUNT(*), SUM(d.id), MAX(c.segment) FROM Orders AS o {} JOIN Customers AS c ON o.region = c.segment "
       "{} JOIN Customers AS d ON o.customer = d.id",
       "o.region = c.segment"},
      {"SELECT c.segment, COUNT(*), SUM(p.cid) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id AND "
       "o.amount > 600 {} JOIN #picks AS p ON c.id = p.cid GROUP BY c.segment",
       "o.customer = c.id"},
      {"SELECT c.segment, COUNT(*), MAX(a.m) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id {} JOIN "
       "(SELECT customer, MAX(amount) AS m FROM Orders GROUP BY customer) AS a ON o.customer = a.customer WHERE "
       "o.amount = a.m GROUP BY c.segment",
       "o.customer = c.id"},
      {"SELECT d.segment, COUNT(*), SUM(o.id), MIN(p.cid) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id "
       "{} JOIN #picks AS p ON c.id = p.cid {} JOIN Customers AS d ON p.cid = d.id GROUP BY d.segment",
       "o.customer = c.id"},
      {"SELECT COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id {} JOIN "
       "Customers AS d ON c.segment = d.segment WHERE c.id > 3 AND d.id < 20 AND o.amount > 100",
       "o.customer = c.id"},
      // Rows listed past the last join, texts of each table among them, columns between them unread.
      {"SELECT o.region, o.code, c.segment, d.id FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id {} "
       "JOIN Customers AS d ON c.segment = d.segment WHERE d.id < 40",
       "o.customer = c.id"},
      // Grouped by a text of the FROM table that no join reads, past a key only the first reads.
      {"SELECT o.code, COUNT(*), SUM(d.id) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id {} JOIN "
       "Customers AS d ON c.segment = d.segment GROUP BY o.code",
       "o.customer = c.id"},
  };
  const Data many = make_many_keys(3000, 31);
  for (const ChainQuery& q : queries) {
    for (const std::string& query : chain_kinds(q.query)) {
      const Outcome want = expect_as_general(make_data(700, 37), query, chain_general(q, query));
      EXPECT_TRUE(want.rows.has_value()) << query << "\n" << want.error;
      expect_as_general(many, query, chain_general(q, query), 0, 1000);
    }
  }
}

TEST(FlatJoin, ChainsOfJoinsFailAsTheGeneralJoinsUnderEveryBudget) {
  const ChainQuery q{"SELECT c.segment, COUNT(*), SUM(d.id) FROM Orders AS o JOIN Customers AS c ON o.customer = "
                     "c.id LEFT JOIN Customers AS d ON c.segment = d.segment GROUP BY c.segment",
                     "o.customer = c.id"};
  expect_as_general_under_every_budget(make_data(3000, 41), q.query, chain_general(q, q.query));
  // The rows of the last join listed: its scope rows hold the texts read past it, and are charged.
  const ChainQuery listed{"SELECT o.region, c.segment, d.id FROM Orders AS o JOIN Customers AS c ON o.customer = "
                          "c.id JOIN Customers AS d ON c.segment = d.segment WHERE d.id < 200",
                          "o.customer = c.id"};
  expect_as_general_under_every_budget(make_data(3000, 41), listed.query, chain_general(listed, listed.query));
}

TEST(JoinKeyTuples, SeveralKeysMeetAsTheirKeyTextsDo) {
  // A join on several keys whose right sides are columns keys each row by the tuple of its keys'
  // numbers. A FULL join still keys rows by their key bytes: without its rows of unmatched table
  // rows (those with a blank o.id) it is the LEFT join, and without those of unmatched scope rows
  // too the INNER one, row for row in the same order. Keys of numbers, number-like texts, texts
  // differing by case and spaces, blanks (which meet nothing), NaN and infinities, duplicates on
  // both sides, an expression key, a grouped subquery joined back on two keys, three keys.
  struct Case {
    const char* select;  // up to the join's kind
    const char* joined;  // from the JOIN on
    const char* inner;   // the FULL join's rows that are the INNER join's
  };
  const std::vector<Case> cases = {
      {"SELECT o.id, o.customer, o.region, c.id, c.segment FROM Orders AS o ",
       "JOIN Customers AS c ON o.customer = c.id AND o.region = c.segment", "c.id IS NOT NULL"},
      {"SELECT o.id, c.id, c.segment FROM Orders AS o ", "JOIN Customers AS c ON o.region = c.segment AND o.customer = c.id",
       "c.id IS NOT NULL"},
      {"SELECT o.id, p.id FROM Orders AS o ",
       "JOIN Orders AS p ON o.customer = p.customer AND o.region = p.region AND o.code = p.code", "p.id IS NOT NULL"},
      {"SELECT o.id, a.m FROM Orders AS o ",
       "JOIN (SELECT customer, region, MAX(amount) AS m FROM Orders GROUP BY customer, region) AS a ON o.customer = "
       "a.customer AND o.region = a.region",
       "a.customer IS NOT NULL"},
      {"SELECT o.id, a.n FROM Orders AS o ",
       "JOIN (SELECT region, MOD(id, 4) AS r, COUNT(*) AS n FROM Orders GROUP BY region, MOD(id, 4)) AS a ON "
       "o.region = a.region AND MOD(o.id, 4) = a.r",
       "a.r IS NOT NULL"},
      {"SELECT o.id, p.cid, c.id FROM Orders AS o JOIN #picks AS p ON o.customer = p.cid ",
       "JOIN Customers AS c ON p.cid = c.id AND o.region = c.segment", "c.id IS NOT NULL"},
  };
  const Data d = make_data(500, 43);
  for (const Case& c : cases) {
    const std::string full = std::string(c.select) + "FULL " + c.joined + " WHERE o.id IS NOT NULL";
    const Outcome as_full = run(d, Way::Records, full);
    ASSERT_TRUE(as_full.rows.has_value()) << full << "\n" << as_full.error;
    const Outcome as_inner = run(d, Way::Records, full + " AND " + c.inner);
    ASSERT_TRUE(as_inner.rows.has_value()) << full << "\n" << as_inner.error;
    EXPECT_LT(as_inner.rows->size(), as_full.rows->size()) << full;
    EXPECT_FALSE(as_inner.rows->empty()) << full;
    // Grouped, the joined rows go on held flat to the grouping, their keys made as they come.
    const std::string from = std::string(c.select).substr(std::string(c.select).find("FROM"));
    const std::string totals = "SELECT COUNT(*), SUM(o.id), MIN(o.region), MAX(o.amount) ";
    const Outcome full_totals =
        run(d, Way::Records,
            "SELECT COUNT(*), SUM(s.oid), MIN(s.oregion), MAX(s.oamount) FROM (SELECT o.region AS oregion, o.amount AS "
            "oamount, o.id AS oid " + from + "FULL " + c.joined + " WHERE o.id IS NOT NULL AND " + c.inner + ") AS s");
    ASSERT_TRUE(full_totals.rows.has_value()) << full_totals.error;
    for (const Way way : {Way::Records, Way::Numbers}) {
      for (const auto& [kind, want] : {std::pair{"LEFT ", &as_full}, std::pair{"", &as_inner}}) {
        const std::string query = std::string(c.select) + kind + c.joined;
        const Outcome got = run(d, way, query);
        ASSERT_TRUE(got.rows.has_value()) << query << "\n" << got.error;
        EXPECT_TRUE(Outcome::same_rows(*got.rows, *want->rows))
            << query << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(*want);
      }
      const std::string grouped = totals + from + c.joined;
      const Outcome got = run(d, way, grouped);
      ASSERT_TRUE(got.rows.has_value()) << grouped << "\n" << got.error;
      EXPECT_TRUE(Outcome::same_rows(*got.rows, *full_totals.rows))
          << grouped << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(full_totals);
    }
    // And against the same joins keyed by their bytes (the last join's first key written again):
    // the same rows, plan, charges and reads.
    const std::string grouped = totals + from + c.joined;
    const std::size_t on = grouped.rfind(" ON ") + 4;
    const std::string key = grouped.substr(on, grouped.find(" AND ", on) - on);
    std::string bytes = grouped;
    bytes.insert(on + key.size(), flat_join_key_again(key));
    expect_as_general(d, grouped, bytes);
  }
}

TEST(JoinKeyTuples, HeldFlatAsTheListedJoinsGive) {
  // Joins on several keys held flat against the same joins listed: written with the subquery
  // first, the join onto it waits for the other (as it does written last), but the tables no
  // longer stand in the order they join in, so every join lists its rows. The same rows, plan,
  // charges and reads, under every budget too.
  const std::string sub =
      "(SELECT region, MOD(id, 4) AS r, MAX(amount) AS hi FROM Orders GROUP BY region, MOD(id, 4)) AS a ON o.region = "
      "a.region AND MOD(o.id, 4) = a.r";
  const std::string customers = "Customers AS c ON o.customer = c.id";
  const std::string head = "SELECT c.segment, COUNT(*), SUM(o.amount), MAX(a.hi) FROM Orders AS o ";
  const std::string tail = " WHERE o.amount >= a.hi - 300 GROUP BY c.segment";
  const Data d = make_data(900, 59);
  for (const char* first : {"", "LEFT "}) {
    for (const char* second : {"", "LEFT "}) {
      const std::string flat = head + first + "JOIN " + customers + " " + second + "JOIN " + sub + tail;
      const std::string listed = head + second + "JOIN " + sub + " " + first + "JOIN " + customers + tail;
      const Outcome want = expect_as_general(d, flat, listed);
      EXPECT_TRUE(want.rows.has_value() && !want.rows->empty()) << flat << "\n" << want.error;
      // A key written again, no column on either side: each join keyed by its key bytes.
      std::string bytes = flat;
      const std::string key = "o.region = a.region";
      bytes.insert(bytes.find(key) + key.size(), flat_join_key_again(key));
      expect_as_general(d, flat, bytes);
    }
  }
  // Listed, on several keys: by tuples as by key bytes.
  for (const char* kind : {"", "LEFT "}) {
    const std::string listed_rows = std::string("SELECT o.id, a.hi, c.segment FROM Orders AS o ") + kind + "JOIN " +
                                    customers + " " + kind + "JOIN " + sub;
    std::string bytes = listed_rows;
    const std::string key = "o.region = a.region";
    bytes.insert(bytes.find(key) + key.size(), flat_join_key_again(key));
    const Outcome want = expect_as_general(d, listed_rows, bytes);
    EXPECT_TRUE(want.rows.has_value() && !want.rows->empty()) << listed_rows << "\n" << want.error;
  }
  expect_as_general_under_every_budget(d, head + "JOIN " + customers + " JOIN " + sub + tail,
                                       head + "JOIN " + sub + " JOIN " + customers + tail);
}

TEST(JoinKeyTuples, AJoinBackFoldedIntoTotalsIsChargedForWhatItHolds) {
  // Each order joined back onto the largest amount of its region and code (a few hundred groups),
  // the pairs folded into the totals as they come: the scans, the grouping, its result and the
  // build side are charged, the pairs are never held and cost nothing. 6,000 orders charge about
  // 1.4 MB; charged as listed rows besides, the pairs made it 2.7 MB, refused under 2 MB.
  const Data d = make_data(6000, 61);
  const std::string head = "SELECT COUNT(*), SUM(o.amount), MAX(o.id) FROM Orders AS o JOIN (SELECT region, code, "
                           "MAX(amount) AS hi FROM Orders GROUP BY region, code) AS s ON o.region = s.region AND "
                           "o.code = s.code";
  const std::string tail = " WHERE o.amount = s.hi";
  const std::string general = head + flat_join_key_again("o.code = s.code") + tail;
  const Outcome within = expect_as_general(d, head + tail, general, 2'000'000, 1000);
  ASSERT_TRUE(within.rows.has_value()) << within.error;
  EXPECT_GT(within.rows->front()[0].as_number(), 200);
  // Below what it holds it is refused, as the general path is, under every budget.
  expect_as_general_under_every_budget(d, head + tail, general);
}

TEST(JoinKeyTuples, AJoinBackOnAnExpressionKeyUnderAWhereAcrossTables) {
  // A grouped subquery joined back on a column and an expression, its rows kept by a WHERE that
  // reads both tables: the FROM rows held flat, each row's keys evaluated as it comes; against
  // the FULL join's rows listed and then filtered.
  const Data d = make_data(900, 53);
  const std::string sub =
      "(SELECT region, MOD(id, 4) AS r, MAX(amount) AS hi FROM Orders GROUP BY region, MOD(id, 4)) AS a ON o.region = "
      "a.region AND MOD(o.id, 4) = a.r";
  const std::string direct = "SELECT COUNT(*), SUM(o.amount), MAX(o.id) FROM Orders AS o JOIN " + sub +
                             " WHERE o.amount >= a.hi - 50";
  const std::string listed = "SELECT COUNT(*), SUM(s.amt), MAX(s.oid) FROM (SELECT o.amount AS amt, o.id AS oid, a.hi AS "
                             "hi FROM Orders AS o FULL JOIN " + sub +
                             " WHERE o.id IS NOT NULL AND a.r IS NOT NULL) AS s WHERE s.amt >= s.hi - 50";
  const Outcome want = run(d, Way::Records, listed);
  ASSERT_TRUE(want.rows.has_value()) << want.error;
  const std::string ungrouped = "SELECT o.id, o.amount, a.hi FROM Orders AS o JOIN " + sub + " WHERE o.amount >= a.hi - 50";
  for (const Way way : {Way::Records, Way::Values, Way::Numbers}) {
    const Outcome got = run(d, way, direct);
    ASSERT_TRUE(got.rows.has_value()) << got.error;
    EXPECT_TRUE(Outcome::same_rows(*got.rows, *want.rows)) << way_name(way) << "\n" << describe(got) << "\nagainst\n"
                                                           << describe(want);
    const Outcome rows = run(d, way, ungrouped);
    ASSERT_TRUE(rows.rows.has_value()) << rows.error;
    EXPECT_EQ(static_cast<double>(rows.rows->size()), want.rows->front()[0].as_number()) << way_name(way);
  }
}

TEST(JoinKeyTuples, ExpressionKeysOverRunsAsTheirBytesRowByRow) {
  // Keys of the FROM rows that are expressions, evaluated over each run the scan hands on: of
  // numbers, of texts (number-like, blank, differing by case and spaces), of both mixed. Against
  // the same joins with a key written again (no column on either side), which evaluates every
  // key on each listed row and keys it by its bytes: the same rows, plan, charges and reads,
  // INNER and LEFT, grouped and listed, in short chunks and long ones.
  const std::vector<std::string> joins = {
      "JOIN Customers AS c ON o.customer = c.id AND UPPER(o.region) = c.segment",
      "JOIN Customers AS c ON MOD(o.customer, 9) = c.id AND TRIM(o.region) = c.segment",
      "JOIN Customers AS c ON o.customer + 0 = c.id AND LOWER(o.region) = c.segment",
      "JOIN Customers AS c ON IF(o.amount > 600, o.customer, o.region) = c.id AND o.region = c.segment",
      "JOIN Customers AS c ON ABS(o.customer) = c.id AND IF(o.id > 400, o.region, LEFT(o.code, 1)) = c.segment",
      "JOIN Orders AS p ON MOD(o.id, 5) = p.id AND LEFT(o.code, 4) = p.code",
      "JOIN (SELECT region, MOD(id, 4) AS r, MAX(amount) AS hi FROM Orders GROUP BY region, MOD(id, 4)) AS a ON "
       "o.region = a.region AND MOD(o.id, 4) = a.r",
  };
  const Data d = make_data(700, 61);
  for (const std::string& join : joins) {
    for (const std::string kind : {"", "LEFT "}) {
      for (const std::string& head : {std::string("SELECT COUNT(*), SUM(o.id), MIN(o.region), MAX(o.amount) "),
                                     std::string("SELECT o.id, o.customer, o.region ")}) {
        const std::string fast = head + "FROM Orders AS o " + kind + join;
        std::string bytes = fast;
        const std::size_t on = bytes.find(" ON ") + 4;
        const std::size_t end = bytes.find(" AND ", on);
        bytes.insert(end, flat_join_key_again(bytes.substr(on, end - on)));
        for (const std::size_t chunk_rows : {7, 300}) {
          const Outcome want = expect_as_general(d, fast, bytes, 0, chunk_rows);
          ASSERT_TRUE(want.rows.has_value()) << fast << "\n" << want.error;
          EXPECT_FALSE(want.rows->empty()) << fast;
        }
      }
    }
  }
}

TEST(JoinKeyTuples, AntiJoinsOnSeveralKeysAsTheFullJoinFiltered) {
  // LEFT JOIN … WHERE t IS NULL on several keys tests the joined table's rows once each; the
  // FULL join filtered keeps the same rows in the same order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT o.id, o.customer, o.region FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id AND o.region = "
       "c.segment",
       "c.id IS NULL"},
      {"SELECT o.id, o.region FROM Orders AS o {} JOIN (SELECT customer, region, MAX(amount) AS m FROM Orders WHERE "
       "amount > 400 GROUP BY customer, region) AS a ON o.customer = a.customer AND o.region = a.region",
       "a.m IS NULL"},
      {"SELECT COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN (SELECT region, code FROM Orders WHERE amount > "
       "900) AS a ON o.region = a.region AND o.code = a.code",
       "a.code IS NULL"},
  };
  const Data d = make_data(700, 47);
  for (const auto& [query, where] : cases) {
    const auto with_kind = [&](const char* kind) { return std::string(query).replace(query.find("{}"), 2, kind); };
    const std::string full = with_kind("FULL") + " WHERE " + where + " AND o.id IS NOT NULL";
    const Outcome want = run(d, Way::Records, full);
    ASSERT_TRUE(want.rows.has_value()) << full << "\n" << want.error;
    for (const Way way : {Way::Records, Way::Values, Way::Numbers}) {
      const std::string tested = with_kind("LEFT") + " WHERE " + where;
      const Outcome got = run(d, way, tested);
      ASSERT_TRUE(got.rows.has_value()) << tested << "\n" << got.error;
      EXPECT_TRUE(Outcome::same_rows(*got.rows, *want.rows))
          << tested << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(want);
      // The same WHERE written so that it is tested on every joined row: the same rows, plan,
      // charges and reads.
      const std::string general = with_kind("LEFT") + " WHERE NOT (NOT (" + where + "))";
      const Outcome listed = run(d, way, general);
      ASSERT_TRUE(listed.rows.has_value()) << general << "\n" << listed.error;
      EXPECT_TRUE(Outcome::same_rows(*got.rows, *listed.rows)) << general << way_name(way);
      EXPECT_EQ(got.memory, listed.memory) << general << way_name(way);
      EXPECT_EQ(got.rows_read, listed.rows_read) << general << way_name(way);
    }
  }
}

TEST(FlatJoin, KeysOfEveryKindGiveWhatTheGeneralJoinGives) {
  // Joins onto a subquery's columns that no scan of it reads (a total, an expression), whose
  // numbers the flat join finds among the subquery's keys instead of numbering every row's: the
  // rows holding each group's largest or smallest fraction, and keys of every kind of value the
  // data holds (fractions, -0 against 0, NaN, infinities, texts that read as numbers, blanks that
  // meet nothing, duplicates on both sides), alone, beside a key that is pushed, and two at once.
  // Dates and date-times, and texts compared as dates, whose keys are made once per distinct text.
  const std::string picked = "(SELECT region, code, IF(TRUE, amount, amount) AS m, IF(TRUE, customer, customer) AS k, "
                             "IF(TRUE, region, region) AS t FROM Orders WHERE id < 90) AS a";
  const std::vector<JoinQuery> queries = {
      {"SELECT COUNT(*), SUM(o.id), MAX(a.m) FROM Orders AS o {} JOIN (SELECT region, MAX(amount) AS m FROM Orders "
       "GROUP BY region) AS a ON o.region = a.region AND o.amount = a.m",
       "o.region = a.region", ""},
      {"SELECT a.code, COUNT(*), SUM(o.id) FROM Orders AS o {} JOIN (SELECT code, MIN(amount) AS m FROM Orders GROUP "
       "BY code) AS a ON o.amount = a.m AND o.code = a.code",
       "o.amount = a.m", " GROUP BY a.code"},
      {"SELECT COUNT(*), SUM(o.id), MIN(a.region) FROM Orders AS o {} JOIN " + picked + " ON o.amount = a.m",
       "o.amount = a.m", ""},
      {"SELECT a.region, COUNT(*), SUM(o.id) FROM Orders AS o {} JOIN " + picked + " ON o.customer = a.k",
       "o.customer = a.k", " GROUP BY a.region"},
      {"SELECT COUNT(*), SUM(o.id), MAX(o.customer) FROM Orders AS o {} JOIN " + picked +
           " ON o.customer = a.k AND o.amount = a.m",
       "o.customer = a.k", ""},
      {"SELECT a.code, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN " + picked + " ON o.region = a.t",
       "o.region = a.t", " GROUP BY a.code"},
      {"SELECT COUNT(*), SUM(o.id) FROM Orders AS o {} JOIN " + picked + " ON o.region = a.t AND o.amount = a.m",
       "o.region = a.t", ""},
      // Dates, alone and beside a fraction, and texts compared as dates.
      {"SELECT COUNT(*), SUM(o.id), MAX(a.m) FROM Dated AS o {} JOIN (SELECT day, MAX(amount) AS m FROM Dated GROUP BY "
       "day) AS a ON o.day = a.day AND o.amount = a.m",
       "o.day = a.day", ""},
      {"SELECT a.day, COUNT(*), SUM(o.id) FROM Dated AS o {} JOIN (SELECT day, MAX(amount) AS m FROM Dated GROUP BY "
       "day) AS a ON o.day = a.day",
       "o.day = a.day", " GROUP BY a.day"},
      {"SELECT COUNT(*), SUM(o.id), MIN(a.day) FROM Orders AS o {} JOIN (SELECT day, COUNT(*) AS n FROM Dated GROUP BY "
       "day) AS a ON o.day = a.day",
       "o.day = a.day", ""},
      // A few days pushed into a scan of every day: days alike but for their last digits met apart.
      {"SELECT a.day, COUNT(*), SUM(a.n) FROM Dated AS o {} JOIN (SELECT day, COUNT(*) AS n FROM Dated GROUP BY day) "
       "AS a ON o.day = a.day",
       "o.day = a.day", " WHERE o.id < 30 GROUP BY a.day"},
      // After a join onto a table, the keys come from the pairs it hands on.
      {"SELECT c.segment, COUNT(*), SUM(o.id) FROM Orders AS o JOIN Customers AS c ON o.customer = c.id {} JOIN " +
           picked + " ON o.amount = a.m",
       "o.amount = a.m", " GROUP BY c.segment"},
  };
  expect_flat_as_general(make_data(900, 61), queries, 7);
  // In one chunk, a text column's values come numbered where they repeat, the dates among them.
  expect_flat_as_general(make_data(900, 61), queries, 1000);
  expect_flat_as_general(make_many_keys(4000, 67), queries, 1000);
}

TEST(FlatJoin, SparseMatchesGiveWhatTheGeneralJoinGives) {
  // Most orders meeting nothing, keys of one row and of several, WHERE on either side, a side
  // the WHERE empties, texts and numbers among the keys; INNER and LEFT.
  const std::vector<JoinQuery> queries = {
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id", ""},
      {"SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " GROUP BY c.segment"},
      {"SELECT o.region, COUNT(*), MAX(c.segment), MIN(o.id) FROM Orders AS o {} JOIN Customers AS c ON o.customer = "
       "c.id",
       "o.customer = c.id", " WHERE c.segment > 'm' GROUP BY o.region"},
      {"SELECT COUNT(*), SUM(o.amount) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE o.amount > 900"},
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE c.segment = 'none'"},
      {"SELECT COUNT(*), MIN(c.segment) FROM Orders AS o {} JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE STARTSWITH(c.segment, 'b') AND c.id > 700"},
  };
  expect_flat_as_general(make_sparse_keys(12'000, 31), queries, 1000);
  expect_flat_as_general(make_sparse_keys(3000, 37), queries, 7);
}

TEST(FlatJoin, SparseMatchesFailAsTheGeneralJoinUnderEveryBudget) {
  const Data d = make_sparse_keys(12'000, 41);
  for (const std::string kind : {"", "LEFT "}) {
    const std::string head = "SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o " + kind +
                             "JOIN Customers AS c ON o.customer = c.id";
    expect_as_general_under_every_budget(d, head + " GROUP BY c.segment",
                                         head + flat_join_key_again("o.customer = c.id") + " GROUP BY c.segment");
  }
}

TEST(FlatJoin, FailsAsTheGeneralJoinFailsUnderEveryBudget) {
  const Data d = make_data(3000, 5);
  const std::string head =
      "SELECT c.segment, COUNT(*), SUM(o.amount) FROM Orders AS o LEFT JOIN Customers AS c ON o.customer = c.id";
  expect_as_general_under_every_budget(d, head + " GROUP BY c.segment",
                                       head + flat_join_key_again("o.customer = c.id") + " GROUP BY c.segment");
}

TEST(ColumnScan, GroupsAsRecordByRecordUnderEveryBudget) {
  // Over a megabyte of rows, so that the scan's own charges fall while it reads.
  const Data d = make_data(12'000, 3);
  // The last ones build rows one by one (a condition, a TOP filter).
  const std::vector<std::string> queries = {
      "SELECT region, COUNT(*), SUM(amount), DISTINCTCOUNT(customer), MAX(id) FROM Orders GROUP BY region",
      "SELECT customer, region, COUNT(*) FROM Orders GROUP BY customer, region",
      "SELECT UPPER(region), SUM(amount) FROM Orders GROUP BY UPPER(region)",
      "SELECT COUNT(*), MIN(amount) FROM Orders",
      "SELECT customer, COUNT(*), SUM(amount), MAX(amount) FROM Orders GROUP BY customer",
      // Every total that takes a run's numbers where they stand, over a column with -0, -inf,
      // blanks and texts among its numbers, and over one of numbers only.
      "SELECT region, SUM(amount), COUNT(amount), MIN(amount), MAX(amount), AVERAGE(amount) FROM Orders "
      "GROUP BY region",
      "SELECT code, MIN(id), MAX(id), AVERAGE(id), COUNT(id), SUM(id), MIN(amount), MAX(amount) FROM Orders "
      "GROUP BY code",
      "SELECT region, COUNT(*), SUM(customer) FROM Orders WHERE amount > 600 GROUP BY region",
      "SELECT TOP 9 id, amount, customer FROM Orders ORDER BY amount DESC, id",
  };
  for (const std::string& q : queries) {
    const Outcome want = run(d, Way::Records, q);
    ASSERT_TRUE(want.rows.has_value()) << q << "\n" << want.error;
    for (const Way way : {Way::Values, Way::Numbers}) {
      const Outcome got = run(d, way, q);
      EXPECT_EQ(got, want) << q << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(want);
    }
  }
  const std::string q = queries.front();
  const Outcome whole = run(d, Way::Records, q);
  bool failed = false;
  for (std::uint64_t budget = whole.memory / 12; budget <= whole.memory; budget += whole.memory / 12) {
    const Outcome want = run(d, Way::Records, q, budget);
    failed = failed || !want.rows;
    for (const Way way : {Way::Values, Way::Numbers}) {
      EXPECT_EQ(run(d, way, q, budget), want) << budget << way_name(way);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(ColumnScan, ExtremesOfEqualNumbersKeepTheFirstAsRecordByRecord) {
  // 0 and -0 are equal, so MIN and MAX keep whichever of them came first; infinities compare
  // apart from the finite numbers. Each group's amounts, the rows of all groups interleaved, in
  // more rows than the scan hands on at once.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> amounts = {
      {0.0, -0.0, 5, -0.0}, {-0.0, 0.0, 3, 0.0}, {-2, -0.0, 0.0}, {-3, 0.0, -0.0}, {kInf, 0.0, -kInf, -0.0}, {2, 2, 2}};
  Data d;
  for (std::size_t i = 0; i < 400; ++i) {
    for (std::size_t g = 0; g < amounts.size(); ++g) {
      const double x = amounts[g][i % amounts[g].size()];
      d.orders.push_back({num(static_cast<double>(d.orders.size())), num(static_cast<double>(g)), txt("r"), num(x),
                          txt("c"), txt("d")});
    }
  }
  const std::string q = "SELECT customer, MIN(amount), MAX(amount), SUM(amount), AVERAGE(amount), COUNT(amount) "
                        "FROM Orders GROUP BY customer";
  const Outcome want = run(d, Way::Records, q);
  ASSERT_TRUE(want.rows.has_value()) << want.error;
  ASSERT_EQ(want.rows->size(), amounts.size());
  EXPECT_FALSE(std::signbit((*want.rows)[0][1].as_number()));
  EXPECT_TRUE(std::signbit((*want.rows)[1][1].as_number()));
  for (const Way way : {Way::Values, Way::Numbers}) {
    const Outcome got = run(d, way, q);
    EXPECT_EQ(got, want) << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(want);
  }
}

TEST(GroupKeys, OneKeyGroupsAsTheSameKeyWrittenTwice) {
  // A grouping on one key finds most rows' groups by the value itself; on two keys it cannot.
  // Few keys (kept throughout) and many (given up on) both give what the full key gives.
  const Data d = make_data(12'000, 9);
  for (const std::string key : {"region", "code", "day", "customer", "amount", "id", "UPPER(region)"}) {
    const std::string items = "SELECT " + key + ", COUNT(*), SUM(amount), MIN(region) FROM Orders ";
    const Outcome one = run(d, Way::Numbers, items + "GROUP BY " + key);
    const Outcome two = run(d, Way::Numbers, items + "GROUP BY " + key + ", " + key);
    ASSERT_TRUE(one.rows.has_value() && two.rows.has_value()) << key << ": " << one.error << two.error;
    EXPECT_TRUE(Outcome::same_rows(*one.rows, *two.rows)) << key << "\n" << describe(one) << "\nagainst\n"
                                                           << describe(two);
    EXPECT_EQ(one.memory, two.memory) << key;
  }
}

// The first node of `op` under `node`, depth first.
const PlanNode* find_node(const PlanNode& node, const std::string& op) {
  if (node.op == op) return &node;
  for (const PlanNode& child : node.children) {
    if (const PlanNode* found = find_node(child, op)) return found;
  }
  return nullptr;
}

TEST(WhereAboveJoins, KeepsWhatFilteringTheListedJoinedRowsKeeps) {
  // A WHERE above the joins keeps rows as the last join hands them on. The same SELECT as a
  // subquery with the WHERE outside lists its joined rows and filters them afterwards: both keep
  // the same rows in the same order, and the filter counts every joined row as its input.
  const Data d = make_data(900, 17);
  struct Case {
    const char* joined;  // the SELECT … FROM … JOINs, its items named apart
    const char* key;     // the first join's key, as written after its ON
    const char* where;   // over the direct form's columns
    const char* outside;  // the same over the subquery's columns
  };
  const std::vector<Case> cases = {
      // Anti-joins: rows of the FROM table that met nothing.
      {"SELECT o.id AS oid, o.customer AS ocustomer, c.id AS cid, c.segment AS csegment FROM Orders AS o LEFT JOIN "
       "Customers AS c ON o.customer = c.id",
       "o.customer = c.id", "c.id IS NULL", "s.cid IS NULL"},
      {"SELECT o.id AS oid, o.customer AS ocustomer, c.id AS cid, c.segment AS csegment FROM Orders AS o LEFT JOIN "
       "Customers AS c ON o.region = c.segment",
       "o.region = c.segment", "c.segment IS NULL", "s.csegment IS NULL"},
      {"SELECT c.id AS cid, c.segment AS csegment, o.id AS oid, o.amount AS oamount FROM Customers AS c LEFT JOIN "
       "Orders AS o ON c.id = o.customer",
       "c.id = o.customer", "o.id IS NULL", "s.oid IS NULL"},
      // Conditions across the tables, on inner and outer joins.
      {"SELECT o.id AS oid, o.amount AS oamount, o.region AS oregion, c.id AS cid, c.segment AS csegment FROM Orders "
       "AS o JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", "o.amount > c.id * 40 OR c.segment = o.region",
       "s.oamount > s.cid * 40 OR s.csegment = s.oregion"},
      {"SELECT o.id AS oid, o.amount AS oamount, c.id AS cid, c.segment AS csegment FROM Orders AS o LEFT JOIN "
       "Customers AS c ON o.customer = c.id AND o.amount > 300",
       "o.customer = c.id", "c.segment IS NULL OR c.segment = 'public'", "s.csegment IS NULL OR s.csegment = 'public'"},
      // A join back onto a grouping of the same table.
      {"SELECT o.id AS oid, o.amount AS oamount, a.m AS am FROM Orders AS o JOIN (SELECT customer, MAX(amount) AS m "
       "FROM Orders GROUP BY customer) AS a ON o.customer = a.customer",
       "o.customer = a.customer", "o.amount = a.m", "s.oamount = s.am"},
      // Two joins: the WHERE is kept as the last one hands its rows on.
      {"SELECT o.id AS oid, c.segment AS csegment, p.cid AS pcid FROM Orders AS o LEFT JOIN Customers AS c ON "
       "o.customer = c.id JOIN #picks AS p ON o.customer = p.cid",
       "o.customer = c.id", "c.segment IS NULL OR p.cid = 3", "s.csegment IS NULL OR s.pcid = 3"},
      // A WHERE that keeps nothing.
      {"SELECT o.id AS oid, c.id AS cid FROM Orders AS o JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", "o.id < c.id - 1000", "s.oid < s.cid - 1000"},
  };
  for (const Case& c : cases) {
    const std::string wrapped = "SELECT * FROM (" + std::string(c.joined) + ") AS s WHERE " + c.outside;
    const Outcome want = run(d, Way::Records, wrapped);
    ASSERT_TRUE(want.rows.has_value()) << wrapped << "\n" << want.error;
    const std::string direct = std::string(c.joined) + " WHERE " + c.where;
    // The first join's key written twice: a join on two keys keys its table rows by their own
    // bytes, not by finding them among the scope rows' keys, and keeps the same pairs.
    std::string twice = direct;
    const std::string on = std::string(" ON ") + c.key;
    ASSERT_NE(twice.find(on), std::string::npos) << direct;
    twice.insert(twice.find(on) + on.size(), flat_join_key_again(c.key));
    for (const auto& [form, way] : {std::pair{direct, Way::Records}, std::pair{direct, Way::Numbers},
                                    std::pair{twice, Way::Records}}) {
      EnvFixture fx;
      put_data(fx, d, way);
      auto got = test::run_query(fx, form);
      ASSERT_TRUE(got.has_value()) << form << "\n" << got.error().message;
      EXPECT_TRUE(Outcome::same_rows(got->rows, *want.rows))
          << form << way_name(way) << "\n" << got->rows.size() << " rows against " << want.rows->size();
      const PlanNode* filter = find_node(got->plan, "Filter");
      const PlanNode* join = find_node(got->plan, "HashJoin");
      ASSERT_TRUE(filter != nullptr && join != nullptr) << form << "\n" << plan_json_text(got->plan);
      EXPECT_EQ(filter->rows_in, join->rows_out) << form;
      EXPECT_EQ(filter->rows_out, got->rows.size()) << form;
    }
  }
}

TEST(WhereAboveJoins, FoldsIntoTheGroupingAsTheListedJoinedRowsDo) {
  // A grouped SELECT with a WHERE above its join folds each joined row the WHERE keeps as the
  // join hands it on. Against the same SELECT with its key written twice (the general join, its
  // rows one by one) it gives the same rows, plan, charges and reads, whether the reader hands
  // its records one by one or column by column (which the grouped subquery's scan then tests
  // against the pushed keys where they stand), in short chunks or long ones; against the joined
  // rows listed by a subquery and grouped outside it, the same rows.
  const Data d = make_data(900, 23);
  struct Case {
    const char* head;    // up to and including the ON and its key; {} the join's kind
    const char* key;     // the key again
    const char* tail;    // the WHERE and what follows
    const char* listed;  // the joined rows listed, then grouped; {} the join's kind
  };
  const std::vector<Case> cases = {
      // A join back onto a grouping of the same table, on its maximum.
      {"SELECT COUNT(*) FROM Orders AS o {} JOIN (SELECT customer, MAX(amount) AS m FROM Orders GROUP BY customer) "
       "AS a ON o.customer = a.customer",
       "o.customer = a.customer", " WHERE o.amount = a.m",
       "SELECT COUNT(*) FROM (SELECT o.id AS oid FROM Orders AS o {} JOIN (SELECT customer, MAX(amount) AS m FROM "
       "Orders GROUP BY customer) AS a ON o.customer = a.customer WHERE o.amount = a.m) AS s"},
      // Several totals on both sides, a grouped result, comparisons with constants.
      {"SELECT a.customer, COUNT(*), SUM(o.amount), MIN(o.region), MAX(a.n) FROM Orders AS o {} JOIN (SELECT "
       "customer, MIN(amount) AS lo, COUNT(*) AS n, MAX(region) AS r FROM Orders GROUP BY customer) AS a ON "
       "o.customer = a.customer",
       "o.customer = a.customer", " WHERE o.amount > a.lo AND a.n >= 2 AND o.region <> a.r GROUP BY a.customer",
       "SELECT s.ac, COUNT(*), SUM(s.oamount), MIN(s.oregion), MAX(s.an) FROM (SELECT a.customer AS ac, o.amount AS "
       "oamount, o.region AS oregion, a.n AS an FROM Orders AS o {} JOIN (SELECT customer, MIN(amount) AS lo, COUNT(*) "
       "AS n, MAX(region) AS r FROM Orders GROUP BY customer) AS a ON o.customer = a.customer WHERE o.amount > a.lo AND "
       "a.n >= 2 AND o.region <> a.r) AS s GROUP BY s.ac"},
      // Text keys and a text total compared across.
      {"SELECT o.region, COUNT(*), MAX(o.id) FROM Orders AS o {} JOIN (SELECT region, MAX(code) AS best FROM Orders "
       "GROUP BY region) AS a ON o.region = a.region",
       "o.region = a.region", " WHERE o.code = a.best GROUP BY o.region",
       "SELECT s.oregion, COUNT(*), MAX(s.oid) FROM (SELECT o.region AS oregion, o.id AS oid FROM Orders AS o {} JOIN "
       "(SELECT region, MAX(code) AS best FROM Orders GROUP BY region) AS a ON o.region = a.region WHERE o.code = "
       "a.best) AS s GROUP BY s.oregion"},
      // Few keys pushed from a small table: most of the grouped table's rows miss them. A WHERE
      // that is not a plain comparison.
      {"SELECT COUNT(*), SUM(c.id), MAX(a.m) FROM Customers AS c {} JOIN (SELECT customer, MAX(amount) AS m, "
       "COUNT(*) AS n FROM Orders GROUP BY customer) AS a ON c.id = a.customer",
       "c.id = a.customer", " WHERE a.m > c.id * 100 OR c.segment = 'public'",
       "SELECT COUNT(*), SUM(s.cid), MAX(s.am) FROM (SELECT c.id AS cid, a.m AS am FROM Customers AS c {} JOIN "
       "(SELECT customer, MAX(amount) AS m, COUNT(*) AS n FROM Orders GROUP BY customer) AS a ON c.id = a.customer "
       "WHERE a.m > c.id * 100 OR c.segment = 'public') AS s"},
      // NaN, infinities, blanks and texts among the numbers compared, on one side and across.
      {"SELECT o.region, COUNT(*), SUM(o.id) FROM Orders AS o {} JOIN (SELECT region, COUNT(*) AS n, MAX(customer) "
       "AS c FROM Orders GROUP BY region) AS a ON o.region = a.region",
       "o.region = a.region", " WHERE o.customer = o.customer AND o.customer <= a.c GROUP BY o.region",
       "SELECT s.oregion, COUNT(*), SUM(s.oid) FROM (SELECT o.region AS oregion, o.id AS oid FROM Orders AS o {} JOIN "
       "(SELECT region, COUNT(*) AS n, MAX(customer) AS c FROM Orders GROUP BY region) AS a ON o.region = a.region "
       "WHERE o.customer = o.customer AND o.customer <= a.c) AS s GROUP BY s.oregion"},
      // Duplicate keys on the grouped side (a grouping on two columns), blanks compared.
      {"SELECT o.customer, COUNT(*) FROM Orders AS o {} JOIN (SELECT customer, region, MAX(amount) AS m FROM Orders "
       "GROUP BY customer, region) AS a ON o.customer = a.customer",
       "o.customer = a.customer", " WHERE o.region = a.region AND o.amount <= a.m GROUP BY o.customer",
       "SELECT s.oc, COUNT(*) FROM (SELECT o.customer AS oc FROM Orders AS o {} JOIN (SELECT customer, region, "
       "MAX(amount) AS m FROM Orders GROUP BY customer, region) AS a ON o.customer = a.customer WHERE o.region = "
       "a.region AND o.amount <= a.m) AS s GROUP BY s.oc"},
  };
  for (const Case& c : cases) {
    for (const std::string kind : {"", "LEFT"}) {
      const auto with_kind = [&](std::string text) { return text.replace(text.find("{}"), 2, kind); };
      const std::string head = with_kind(c.head);
      const std::string general = head + flat_join_key_again(c.key) + c.tail;
      const Outcome listed = run(d, Way::Records, with_kind(c.listed));
      ASSERT_TRUE(listed.rows.has_value()) << with_kind(c.listed) << "\n" << listed.error;
      for (const std::size_t chunk_rows : {7, 300}) {
        const Outcome want = expect_as_general(d, head + c.tail, general, 0, chunk_rows);
        ASSERT_TRUE(want.rows.has_value()) << general << "\n" << want.error;
        EXPECT_TRUE(Outcome::same_rows(*want.rows, *listed.rows)) << general << "\n" << describe(want) << "\nagainst\n"
                                                                  << describe(listed);
      }
    }
  }
}

// Totals of the joined rows of `joins` (the FROM, its joins and what follows them: an ON's
// residual, a WHERE; {} the first join's kind), INNER and LEFT, read in chunks of 7 and of 300:
// what the general join gives (its key `key` written again) however the reader hands its records
// on, and the rows the same joins give listed (ungrouped, grouped outside).
void expect_totals_as_listed_and_general(const Data& d, const std::string& joins, const std::string& key) {
  for (const std::string kind : {"", "LEFT "}) {
    std::string join = joins;
    join.replace(join.find("{}"), 2, kind);
    const std::string direct = "SELECT COUNT(*), SUM(o.id), MIN(o.region), MAX(o.amount) FROM " + join;
    const std::string listed = "SELECT COUNT(*), SUM(s.oid), MIN(s.oregion), MAX(s.oamount) FROM (SELECT o.id AS oid, "
                               "o.region AS oregion, o.amount AS oamount FROM " + join + ") AS s";
    const Outcome rows = run(d, Way::Records, listed);
    ASSERT_TRUE(rows.rows.has_value()) << listed << "\n" << rows.error;
    std::string general = direct;
    const std::string on = " ON " + key;
    general.insert(general.find(on) + on.size(), flat_join_key_again(key));
    for (const std::size_t chunk_rows : {7, 300}) {
      const Outcome want = expect_as_general(d, direct, general, 0, chunk_rows);
      ASSERT_TRUE(want.rows.has_value()) << direct << "\n" << want.error;
      EXPECT_TRUE(Outcome::same_rows(*want.rows, *rows.rows)) << direct << "\n" << describe(want) << "\nagainst\n"
                                                              << describe(rows);
    }
  }
}

TEST(WhereAboveJoins, ConditionsOverBothTablesFoldAsTheListedJoinedRowsDo) {
  // A WHERE above the joins that is no comparison of two leaves but has a batch form: arithmetic
  // across the tables, text functions, IF, BETWEEN, OR, over numbers, number-like texts, blanks
  // and case variants. Folded as the join hands on its pairs, it keeps what testing each listed
  // joined row keeps (the same joins ungrouped, whose WHERE is tested row by row, grouped outside),
  // and gives what the general join gives (its key written again).
  const Data d = make_data(900, 67);
  const std::string sub = "(SELECT region, MOD(id, 4) AS r, MAX(amount) AS hi FROM Orders GROUP BY region, MOD(id, "
                          "4)) AS a ON o.region = a.region AND MOD(o.id, 4) = a.r";
  struct Case {
    std::string join;   // the FROM and its joins, {} the kind of the first
    std::string key;    // a key of the first join, written again for the general path
    std::string where;  // over the tables' columns
  };
  const std::vector<Case> cases = {
      {"Orders AS o {}JOIN " + sub, "o.region = a.region", "o.amount >= a.hi - 50"},
      {"Orders AS o {}JOIN " + sub, "o.region = a.region", "o.amount + a.hi > 1500 AND a.r <> o.customer"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       "UPPER(o.region) = UPPER(c.segment) OR o.amount BETWEEN c.id * 10 AND c.id * 100"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       "IF(c.id > 10, o.amount, o.id) > 400 AND TRIM(c.segment) <> ''"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       "o.customer = c.id + 0 OR LEN(o.region) > c.id"},
      {"Orders AS o {}JOIN Customers AS c ON o.region = c.segment", "o.region = c.segment",
       "STARTSWITH(c.segment, LEFT(o.region, 2)) AND (o.amount > c.id OR c.id IS NULL)"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id JOIN " + sub, "o.customer = c.id",
       "o.amount < a.hi AND c.segment >= 'c'"},
  };
  for (const Case& c : cases) expect_totals_as_listed_and_general(d, c.join + " WHERE " + c.where, c.key);
  expect_as_general_under_every_budget(
      d, "SELECT o.region, COUNT(*), MAX(a.hi) FROM Orders AS o JOIN " + sub + " WHERE o.amount >= a.hi - 50 GROUP BY o.region",
      "SELECT o.region, COUNT(*), MAX(a.hi) FROM Orders AS o JOIN " + sub + flat_join_key_again("o.region = a.region") +
          " WHERE o.amount >= a.hi - 50 GROUP BY o.region");
}

TEST(FlatJoin, ResidualsOverBothTablesGiveWhatTheListedJoinsGive) {
  // A join's ON beyond its keys, tested over the pairs where their values stand as each batch
  // form evaluates them (arithmetic across the tables, comparisons, text functions, IF, BETWEEN,
  // OR and AND, IS NULL, a residual that holds on no pair), INNER and LEFT: the same rows, plan,
  // charges and reads as the general join (its key written again), and the rows the same join
  // gives listed (ungrouped, grouped outside). A LEFT join keeps the rows whose every pair the
  // residual refuses.
  const Data d = make_data(900, 71);
  const std::string sub = "(SELECT region, MOD(id, 4) AS r, MAX(amount) AS hi FROM Orders GROUP BY region, MOD(id, "
                          "4)) AS a ON o.region = a.region AND MOD(o.id, 4) = a.r";
  struct Case {
    std::string join;  // the FROM and its join up to the ON's keys, {} the kind
    std::string key;   // a key of the join, written again for the general path
    std::string residual;
  };
  const std::vector<Case> cases = {
      {"Orders AS o {}JOIN " + sub, "o.region = a.region", "o.amount >= a.hi - 50"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       "o.amount BETWEEN c.id * 10 AND c.id * 100 OR UPPER(o.region) = UPPER(c.segment)"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       "IF(c.id > 10, o.amount, o.id) > 400 AND TRIM(c.segment) <> ''"},
      {"Orders AS o {}JOIN Customers AS c ON o.region = c.segment", "o.region = c.segment",
       "STARTSWITH(c.segment, LEFT(o.region, 2)) AND (o.amount > c.id OR c.id IS NULL)"},
      {"Orders AS o {}JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id", "o.id + c.id < 0"},
  };
  for (const Case& c : cases) expect_totals_as_listed_and_general(d, c.join + " AND (" + c.residual + ")", c.key);
  expect_as_general_under_every_budget(
      d, "SELECT o.region, COUNT(*), MAX(a.hi) FROM Orders AS o LEFT JOIN " + sub + " AND o.amount >= a.hi - 50 GROUP BY o.region",
      "SELECT o.region, COUNT(*), MAX(a.hi) FROM Orders AS o LEFT JOIN " + sub + flat_join_key_again("o.region = a.region") +
          " AND o.amount >= a.hi - 50 GROUP BY o.region");
}

TEST(FlatJoin, RangesBesideAnEqualKeyGiveWhatTheListedJoinsGive) {
  // A self-join on a key with a range between the two sides tested in the probe: <, <=, >, >=
  // and <> over amounts that are numbers, number-like texts, blanks, -0 and infinities, over
  // regions of texts, numbers and blanks, and across columns of other kinds: the same rows, plan,
  // charges and reads as the general join, and the rows the same join gives listed.
  const Data d = make_data(500, 73);
  const std::string self = "Orders AS o {}JOIN Orders AS p ON o.customer = p.customer";
  for (const char* range : {"o.amount < p.amount", "o.amount <= p.amount", "o.amount > p.amount",
                            "o.amount >= p.amount", "o.amount <> p.amount", "o.region < p.region",
                            "o.region >= p.amount", "o.code <> p.code AND o.day < p.day", "o.id > p.amount"}) {
    expect_totals_as_listed_and_general(d, self + " AND " + range, "o.customer = p.customer");
  }
  expect_as_general_under_every_budget(
      d, "SELECT o.region, COUNT(*), MAX(p.amount) FROM Orders AS o JOIN Orders AS p ON o.customer = p.customer AND "
         "o.amount < p.amount GROUP BY o.region HAVING COUNT(*) > 3",
      "SELECT o.region, COUNT(*), MAX(p.amount) FROM Orders AS o JOIN Orders AS p ON o.customer = p.customer" +
          flat_join_key_again("o.customer = p.customer") + " AND o.amount < p.amount GROUP BY o.region HAVING COUNT(*) > 3");
}

TEST(WhereAboveJoins, JoinBackFailsAsTheGeneralJoinUnderEveryBudget) {
  const Data d = make_data(3000, 29);
  const std::string head =
      "SELECT o.region, COUNT(*), SUM(a.m) FROM Orders AS o JOIN (SELECT customer, MAX(amount) AS m FROM Orders "
      "GROUP BY customer) AS a ON o.customer = a.customer";
  const std::string tail = " WHERE o.amount <= a.m GROUP BY o.region";
  expect_as_general_under_every_budget(d, head + tail, head + flat_join_key_again("o.customer = a.customer") + tail);
}

TEST(WhereAboveJoins, TestedOnTableRowsAsOnEveryJoinedRow) {
  // A WHERE of IS [NOT] NULL tests on the last joined table's columns is decided per table row;
  // the same query with its key written twice makes and tests every joined row. The tested
  // columns hold blanks in rows that do match (a matched row with a blank segment passes "IS
  // NULL" too), keys are blank, duplicated, texts and numbers alike.
  const Data d = make_data(900, 23);
  struct Case {
    const char* head;  // up to and including the last join's ON and key
    const char* key;   // that key again, for the general path
    const char* tail;  // the WHERE and what follows
  };
  const std::vector<Case> cases = {
      {"SELECT o.id, o.customer, c.id, c.segment FROM Orders AS o LEFT JOIN Customers AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE c.segment IS NULL"},
      {"SELECT COUNT(*) FROM Orders AS o LEFT JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE c.id IS NULL"},
      {"SELECT o.region, COUNT(*), MAX(c.segment) FROM Orders AS o LEFT JOIN Customers AS c ON c.id = o.customer",
       "c.id = o.customer", " WHERE c.segment IS NOT NULL GROUP BY o.region"},
      {"SELECT o.id, c.segment FROM Orders AS o JOIN Customers AS c ON o.customer = c.id", "o.customer = c.id",
       " WHERE c.segment IS NULL"},
      {"SELECT * FROM Orders AS o LEFT JOIN Customers AS c ON o.region = c.segment", "o.region = c.segment",
       " WHERE c.id IS NOT NULL AND c.segment IS NOT NULL ORDER BY o.id DESC"},
      {"SELECT c.id, c.segment, o.id, o.amount FROM Customers AS c LEFT JOIN Orders AS o ON c.id = o.customer",
       "c.id = o.customer", " WHERE o.amount IS NULL"},
      // Two tested columns, blank apart from each other in matched rows.
      {"SELECT c.id, o.id, o.region FROM Customers AS c LEFT JOIN Orders AS o ON c.id = o.customer",
       "c.id = o.customer", " WHERE o.amount IS NOT NULL AND o.region IS NULL"},
      {"SELECT o.id, p.cid FROM Orders AS o LEFT JOIN #picks AS p ON o.customer = p.cid", "o.customer = p.cid",
       " WHERE p.cid IS NULL"},
      // Two joins: the last one joined is tested, the scope rows hold the first one's values.
      {"SELECT o.id, p.cid, c.segment FROM Orders AS o JOIN #picks AS p ON o.customer = p.cid LEFT JOIN Customers AS "
       "c ON o.customer = c.id",
       "o.customer = c.id", " WHERE c.segment IS NULL"},
      // Onto subqueries: filtered, grouped, cut by TOP, a UNION (neither of which takes the keys
      // pushed), with blanks in matched rows and in keys.
      {"SELECT o.id, o.customer FROM Orders AS o LEFT JOIN (SELECT id, segment FROM Customers WHERE id > 3) AS c ON "
       "o.customer = c.id",
       "o.customer = c.id", " WHERE c.id IS NULL"},
      {"SELECT COUNT(*), SUM(o.amount) FROM Orders AS o LEFT JOIN (SELECT id, segment FROM Customers WHERE segment <> "
       "'public') AS c ON o.customer = c.id",
       "o.customer = c.id", " WHERE c.segment IS NULL"},
      {"SELECT c.id, c.segment FROM Customers AS c LEFT JOIN (SELECT customer, COUNT(*) AS n FROM Orders WHERE amount "
       "> 600 GROUP BY customer) AS a ON c.id = a.customer",
       "c.id = a.customer", " WHERE a.n IS NULL ORDER BY c.segment, c.id DESC"},
      {"SELECT o.region, COUNT(*) FROM Orders AS o LEFT JOIN (SELECT region, MAX(code) AS best FROM Orders WHERE "
       "amount > 1000 GROUP BY region) AS a ON o.region = a.region",
       "o.region = a.region", " WHERE a.best IS NULL GROUP BY o.region"},
      {"SELECT o.id FROM Orders AS o LEFT JOIN (SELECT TOP 5 id FROM Customers ORDER BY id DESC) AS c ON "
       "o.customer = c.id",
       "o.customer = c.id", " WHERE c.id IS NULL"},
      {"SELECT o.id, o.customer FROM Orders AS o LEFT JOIN (SELECT id AS k FROM Customers UNION SELECT cid FROM "
       "#picks) AS u ON o.customer = u.k",
       "o.customer = u.k", " WHERE u.k IS NULL"},
      {"SELECT c.id, a.n FROM Customers AS c JOIN (SELECT customer, COUNT(amount) AS n, MAX(region) AS r FROM Orders "
       "GROUP BY customer) AS a ON c.id = a.customer",
       "c.id = a.customer", " WHERE a.r IS NOT NULL"},
  };
  const auto forms = [](const Case& c) {
    return std::pair{std::string(c.head) + c.tail, std::string(c.head) + flat_join_key_again(c.key) + c.tail};
  };
  // The WHERE written so that it is no IS NULL test (NOT (NOT …)): tested on every joined row
  // (or, on an INNER join, in the joined table's scan), with the key once or twice: the same rows.
  const auto untested = [](std::string query) {
    const std::size_t begin = query.rfind(" WHERE ") + 7;
    std::size_t end = std::min(query.find(" GROUP BY", begin), query.find(" ORDER BY", begin));
    if (end == std::string::npos) end = query.size();
    const std::string condition = query.substr(begin, end - begin);
    return query.replace(begin, end - begin, "NOT (NOT (" + condition + "))");
  };
  for (const Case& c : cases) {
    const auto [tested, general] = forms(c);
    const Outcome want = run(d, Way::Records, general);
    ASSERT_TRUE(want.rows.has_value()) << general << "\n" << want.error;
    const auto expect_rows_wanted = [&](const std::string& query, Way way) {
      const Outcome got = run(d, way, query);
      ASSERT_TRUE(got.rows.has_value()) << query << "\n" << got.error;
      EXPECT_TRUE(Outcome::same_rows(*got.rows, *want.rows))
          << query << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(want);
    };
    expect_rows_wanted(untested(general), Way::Records);
    for (const Way way : {Way::Records, Way::Values, Way::Numbers}) {
      const Outcome got = run(d, way, tested);
      EXPECT_EQ(got, want) << tested << way_name(way) << "\n" << describe(got) << "\nagainst\n" << describe(want);
      expect_rows_wanted(untested(tested), way);
    }
  }
  // Refused or not under every budget as the general path is, with the same charges.
  for (const std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{9}}) {
    const auto [tested, general] = forms(cases[i]);
    const Outcome whole = run(d, Way::Numbers, tested);
    ASSERT_TRUE(whole.rows.has_value()) << whole.error;
    bool failed = false;
    for (std::uint64_t budget = whole.memory / 16; budget <= whole.memory; budget += whole.memory / 16) {
      const Outcome want = run(d, Way::Records, general, budget);
      failed = failed || !want.rows;
      for (const Way way : {Way::Records, Way::Numbers}) {
        EXPECT_EQ(run(d, way, tested, budget), want) << tested << " " << budget << way_name(way);
      }
    }
    EXPECT_TRUE(failed) << tested;
  }
}

}  // namespace flat_join_test
}  // namespace tabrix::query
