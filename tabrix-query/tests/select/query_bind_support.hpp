#pragma once
// Binding whole queries in tests: query texts parsed, bound against a FakeHost with a few
// datasets and temp tables, and error spans located by the text they cover.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "tabrix-testing/heap_count.hpp"
#include "select/fake_host.hpp"
#include "select/query_runner.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::query::test {

/// The query of a one-statement text; the test fails when the text is anything else.
inline Query parsed_query(std::string_view text) {
  auto query = parse_one_query(text);
  EXPECT_TRUE(query.has_value()) << text << ": " << (query ? "" : query.error().message);
  return query ? std::move(*query) : Query{};
}

/// The UTF-16 span of the first `needle` in `text` (the `occurrence`-th when given), as the
/// parser counts offsets.
inline std::pair<std::uint64_t, std::uint64_t> span_of(std::string_view text, std::string_view needle,
                                                       std::size_t occurrence = 0) {
  std::size_t at = text.find(needle);
  for (std::size_t i = 0; i < occurrence && at != std::string_view::npos; ++i) at = text.find(needle, at + 1);
  EXPECT_NE(at, std::string_view::npos) << needle << " in " << text;
  const auto units = [](std::string_view s) {
    std::uint64_t n = 0;
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
    }
    return n;
  };
  const std::uint64_t start = units(text.substr(0, at));
  return {start, start + units(needle)};
}

inline StoredColumn stored(std::string name, formula::FormulaType type) { return {std::move(name), type}; }

/// Datasets: Finance.Sales (7: Region, Amount, Day, Secret hidden, Email personal, a NUL-named
/// internal column, calculated Doubled), Customers (8: Id, Name, Region), Cities (9: City),
/// East.Orders and West.Orders (10, 11: Id); temp tables #cities (City from Cities) and #steps.
inline void add_sample_tables(FakeHost& host) {
  using formula::FormulaType;
  DatasetTableView sales;
  sales.folder = "Finance";
  sales.name = "Sales";
  sales.number = 7;
  sales.stored_columns = {stored("Region", FormulaType::Text), stored("Amount", FormulaType::Number),
                          stored("Day", FormulaType::Date),    stored("Secret", FormulaType::Text),
                          stored("Email", FormulaType::Text),  stored(std::string("\0id", 3), FormulaType::Number)};
  sales.calculated_fields = {{"Doubled", "[Amount] * 2", FormulaType::Number}};
  sales.hidden_columns = {"SECRET"};
  sales.personal_columns = {"Email"};
  host.datasets.push_back(sales);

  DatasetTableView customers;
  customers.name = "Customers";
  customers.number = 8;
  customers.stored_columns = {stored("Id", FormulaType::Number), stored("Name", FormulaType::Text),
                              stored("Region", FormulaType::Text)};
  host.datasets.push_back(customers);

  DatasetTableView cities;
  cities.name = "Cities";
  cities.number = 9;
  cities.stored_columns = {stored("City", FormulaType::Text)};
  host.datasets.push_back(cities);

  for (const auto& [folder, number] : {std::pair{"East", 10}, std::pair{"West", 11}}) {
    DatasetTableView orders;
    orders.folder = folder;
    orders.name = "Orders";
    orders.number = static_cast<std::uint64_t>(number);
    orders.stored_columns = {stored("Id", FormulaType::Number)};
    host.datasets.push_back(orders);
  }

  host.temp_tables["cities"] = TempTableInfo{"cities", {{"City", ValueKind::Text, ColumnOrigin{"City", 9}}}};
  host.temp_tables["steps"] =
      TempTableInfo{"steps", {{"Step", ValueKind::Number, std::nullopt}, {"Label", ValueKind::Text, std::nullopt}}};
}

/// An EnvFixture with the sample tables, binding query texts to completion.
struct BindFixture : EnvFixture {
  boost::asio::io_context io;

  BindFixture() { add_sample_tables(host); }

  std::expected<BoundQuery, QueryError> query(std::string_view text, std::uint64_t depth = 0) {
    const Query q = parsed_query(text);
    const QueryEnv e = env();
    return store::test::run_on(io, bind_query(e, q, depth));
  }

  std::expected<BoundSelect, QueryError> select(std::string_view text) {
    const Query q = parsed_query(text);
    const QueryEnv e = env();
    return store::test::run_on(io, bind_select(e, q.first, 0));
  }

  std::expected<std::vector<TableInScope>, QueryError> from(std::string_view text) { return from(parsed_query(text)); }

  /// For trees the parser does not make (a subquery without alias comes only as JSON).
  std::expected<std::vector<TableInScope>, QueryError> from(const Query& q) {
    EXPECT_TRUE(q.first.from.has_value());
    if (!q.first.from) return {};
    const QueryEnv e = env();
    return store::test::run_on(io, bind_from(e, *q.first.from, 0));
  }
};

/// The error `text` would give at the span of `at` (its `occurrence`-th appearance in `text`).
inline QueryError error_at(std::string_view text, std::string message, std::uint32_t number, std::string_view at,
                           std::size_t occurrence = 0) {
  const auto [start, end] = span_of(text, at, occurrence);
  return QueryError::at(std::move(message), number, start, end);
}

/// A text that binding refuses: the message (empty: any), number and the text its span covers.
struct Refusal {
  std::string text;
  std::string message;
  std::uint32_t number = 0;
  std::string at;
  std::size_t occurrence = 0;  ///< which appearance of `at` in `text`
};

/// Checks that `result` is `c`'s refusal.
template <class T>
void expect_refusal(const std::expected<T, QueryError>& result, const Refusal& c) {
  ASSERT_FALSE(result.has_value()) << c.text;
  QueryError expected = error_at(c.text, c.message, c.number, c.at, c.occurrence);
  if (c.message.empty()) expected.message = result.error().message;
  EXPECT_EQ(result.error(), expected) << c.text;
}

/// The heap's peak, in bytes, while `text`, one SELECT, is parsed and bound against a fresh
/// BindFixture; the test fails when either step does.
inline std::int64_t peak_heap_to_bind(std::string_view text, std::string_view what) {
  BindFixture fx;
  const QueryEnv env = fx.env();
  const core::test::HeapWatch heap;
  auto statements = parse_script_text(text);
  EXPECT_TRUE(statements.has_value()) << what << ": " << statements.error().message;
  if (!statements) return 0;
  const Query& q = std::get<stmt::Query>(statements->front().node).query;
  auto bound = store::test::run_on(fx.io, bind_query(env, q, 0));
  EXPECT_TRUE(bound.has_value()) << what << ": " << bound.error().message;
  return heap.peak();
}

}  // namespace tabrix::query::test
