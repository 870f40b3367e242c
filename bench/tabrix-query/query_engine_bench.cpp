// Whole queries through the engine (parse, bind, run) over generated tables held in memory, the
// same queries that query_engine_compare beside it runs on SQLite and DuckDB over the same data. The
// queries of both dialects stand side by side in `kQueries` below; the data comes from one generator
// here, which the driver asks for as CSV files so that every system reads the same values.
//
// Two sets of tables: orders and customers, which the first four queries read, and T, D and E (id,
// k, g, v, x, y, w), which the ten comparison queries and the further shapes read. A table is
// generated only when a chosen query reads it.
//
// Besides Google Benchmark's flags:
//   --orders=N --customers=N   sizes of orders and customers (1,000,000 and 10,000)
//   --t-rows=N --d-rows=N      sizes of T and D (1,000,000 and 100,000)
//   --queries=NAME,NAME        only these queries (all by default)
//   --workers=N                the threads a query's work may run on (1 by default)
//   --joins-as-written         joins read their tables in the order written, unpruned by the
//                              filtered tables joined after them
//   --list-queries             prints "name<TAB>compare<TAB>stress<TAB>qvql<TAB>sql" per query and
//                              stops; compare is "ordered", "multiset" or "set", stress is "stress"
//                              for the queries also measured over a larger T, "-" otherwise
//   --write-data=DIR           writes DIR/<table>.csv of the tables the chosen queries read and
//                              stops
//   --write-results=DIR        runs every chosen query once, writes DIR/<name>.tsv (one row a line, values
//                              separated by tabs, numbers in the shortest fixed notation that reads
//                              back exactly) or, when the query fails, DIR/<name>.error with the
//                              message, and stops
//   --serve                    reads a query name a line from standard input and runs that query
//                              once for each, answering a line with the run's time in ms (or
//                              "error " and the message), until the input ends: a bench that runs
//                              the same queries another way alternates its runs with these, so
//                              that both are timed in the same moments of a shared machine
//
// Each query's engine figure comes with peak_MiB: the most the heap held during one run of the query
// beyond what it held when the run began (the loaded tables), counted by this program's own
// operator new and delete while that run lasts.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "generated_data.hpp"
#include "counted_heap.hpp"
#include "query_bench_host.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace {

namespace query = tabrix::query;
using tabrix::formula::FormulaType;
using tabrix::formula::FormulaValue;

enum class Tables { Orders, TD };

/// How the driver compares a query's rows across systems.
enum class Compare {
  Ordered,   ///< ORDER BY with a tie-breaker fixes the order
  Multiset,  ///< rows in any order, duplicates counted
  Set,       ///< DISTINCT and set operations: rows in any order, each once
};

struct BenchQuery {
  const char* name;
  Tables tables;
  Compare compare;
  bool stress;  ///< also measured over the larger T of the driver's stress run
  const char* qvql;
  const char* sql;  ///< for SQLite and DuckDB alike
};

constexpr std::array kQueries = {
    BenchQuery{"group_region", Tables::Orders, Compare::Multiset, false,
               "SELECT region, COUNT(*), SUM(amount) FROM orders GROUP BY region",
               "SELECT region, COUNT(*), SUM(amount) FROM orders GROUP BY region"},
    BenchQuery{"join_segment", Tables::Orders, Compare::Multiset, false,
               "SELECT c.segment, COUNT(*), SUM(o.amount) FROM orders AS o JOIN customers AS c "
               "ON o.customer = c.id GROUP BY c.segment",
               "SELECT c.segment, COUNT(*), SUM(o.amount) FROM orders AS o JOIN customers AS c "
               "ON o.customer = c.id GROUP BY c.segment"},
    BenchQuery{"top_amount", Tables::Orders, Compare::Ordered, false,
               "SELECT TOP 100 id, amount FROM orders ORDER BY amount DESC, id",
               "SELECT id, amount FROM orders ORDER BY amount DESC, id LIMIT 100"},
    // Filters on the texts of a chunk that repeat: a range of dates grouped by region, and a list
    // of regions with a date bound.
    BenchQuery{"f1_day_range", Tables::Orders, Compare::Multiset, false,
               "SELECT region, COUNT(*), SUM(amount) FROM orders WHERE day >= '2024-06-01' AND day < '2024-09-01' "
               "GROUP BY region",
               "SELECT region, COUNT(*), SUM(amount) FROM orders WHERE day >= '2024-06-01' AND day < '2024-09-01' "
               "GROUP BY region"},
    BenchQuery{"f1_region_in", Tables::Orders, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(amount) FROM orders WHERE region IN ('anz', 'emea') AND day >= '2024-06-01'",
               "SELECT COUNT(*), SUM(amount) FROM orders WHERE region IN ('anz', 'emea') AND day >= '2024-06-01'"},
    BenchQuery{"day_distinct", Tables::Orders, Compare::Multiset, false,
               "SELECT day, DISTINCTCOUNT(customer) FROM orders WHERE amount > 2500 GROUP BY day",
               "SELECT day, COUNT(DISTINCT customer) FROM orders WHERE amount > 2500 GROUP BY day"},
    // The eleven over T and D: a scan with a filter, groupings by a number and by a text, top-N by
    // a number and by a number then a text, a full text sort, two joins, DISTINCT, the set
    // operations both ways, a join onto a grouped subquery and an expression.
    BenchQuery{"q1_filter", Tables::TD, Compare::Multiset, true,  //
               "SELECT COUNT(*) FROM T WHERE [x] > 250 AND [y] < 0.5",
               "SELECT COUNT(*) FROM T WHERE x > 250 AND y < 0.5"},
    BenchQuery{"q2_group_g", Tables::TD, Compare::Multiset, true,
               "SELECT [g], SUM([v]), COUNT([v]), MIN([v]), MAX([v]), AVERAGE([v]) FROM T GROUP BY [g]",
               "SELECT g, SUM(v), COUNT(v), MIN(v), MAX(v), AVG(v) FROM T GROUP BY g"},
    BenchQuery{"q2_group_w", Tables::TD, Compare::Multiset, true,
               "SELECT [w], SUM([v]), COUNT([v]), MIN([v]), MAX([v]), AVERAGE([v]) FROM T GROUP BY [w]",
               "SELECT w, SUM(v), COUNT(v), MIN(v), MAX(v), AVG(v) FROM T GROUP BY w"},
    BenchQuery{"q3_top", Tables::TD, Compare::Ordered, false,  //
               "SELECT TOP 100 [id], [v] FROM T ORDER BY [v] DESC, [id]",
               "SELECT id, v FROM T ORDER BY v DESC, id LIMIT 100"},
    BenchQuery{"q3_top_then_text", Tables::TD, Compare::Ordered, false,  //
               "SELECT TOP 10 [w], [v] FROM T ORDER BY [v] DESC, [w]",
               "SELECT w, v FROM T ORDER BY v DESC, w LIMIT 10"},
    BenchQuery{"q4_sort_w", Tables::TD, Compare::Ordered, false,  //
               "SELECT [id] FROM T ORDER BY [w], [id]",
               "SELECT id FROM T ORDER BY w, id"},
    BenchQuery{"q5_join", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM T JOIN D ON T[k] = D[k] WHERE D[x] > 0.5",
               "SELECT COUNT(*) FROM T JOIN D ON T.k = D.k WHERE D.x > 0.5"},
    BenchQuery{"q6_join_group", Tables::TD, Compare::Multiset, true,
               "SELECT D[g], SUM(T[v]) FROM T JOIN D ON T[k] = D[k] GROUP BY D[g]",
               "SELECT D.g, SUM(T.v) FROM T JOIN D ON T.k = D.k GROUP BY D.g"},
    BenchQuery{"q7_distinct", Tables::TD, Compare::Set, false,  //
               "SELECT DISTINCT [g], [k] FROM T",
               "SELECT DISTINCT g, k FROM T"},
    BenchQuery{"q8_union", Tables::TD, Compare::Set, false,  //
               "SELECT [k] FROM T UNION SELECT [k] FROM D",
               "SELECT k FROM T UNION SELECT k FROM D"},
    BenchQuery{"q8_except_td", Tables::TD, Compare::Set, false,  //
               "SELECT [k] FROM T EXCEPT SELECT [k] FROM D",
               "SELECT k FROM T EXCEPT SELECT k FROM D"},
    BenchQuery{"q8_except_dt", Tables::TD, Compare::Set, false,  //
               "SELECT [k] FROM D EXCEPT SELECT [k] FROM T",
               "SELECT k FROM D EXCEPT SELECT k FROM T"},
    // DISTINCT and UNION of rows of several values, read side by side on the workers: pairs of
    // numbers from two tables, and a text with a number, nearly every one distinct.
    BenchQuery{"q8_union_pairs", Tables::TD, Compare::Set, false,  //
               "SELECT [g], [k] FROM T UNION SELECT [g], [k] FROM D",
               "SELECT g, k FROM T UNION SELECT g, k FROM D"},
    BenchQuery{"q7_distinct_text", Tables::TD, Compare::Set, false,  //
               "SELECT DISTINCT [w], [g] FROM T",
               "SELECT DISTINCT w, g FROM T"},
    BenchQuery{"q9_join_sub", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM D JOIN (SELECT [k], SUM([v]) AS s FROM T GROUP BY [k]) AS a "
               "ON D[k] = a[k] WHERE D[x] > 0.9",
               "SELECT COUNT(*) FROM D JOIN (SELECT k, SUM(v) AS s FROM T GROUP BY k) AS a "
               "ON D.k = a.k WHERE D.x > 0.9"},
    BenchQuery{"q10_expr", Tables::TD, Compare::Multiset, false,  //
               "SELECT SUM([v] * 1.1 + [x]) FROM T",
               "SELECT SUM(v * 1.1 + x) FROM T"},
    // Shapes beyond the ten that a new user writes: a list of texts, prefix and substring tests, a
    // distinct count per group, a join back onto a grouping of the same table and an anti-join.
    BenchQuery{"s1_in_words", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM T WHERE [w] IN ('ruyq', 'cqgcgqpmx', 'obgzfokn', 'uschkbh', "
               "'bhsdggdf', 'fmxqrip', 'zbt', 'iogmslirq', 'ctvr', 'zldbcmv', 'uhi', 'drtwrgen', "
               "'uuhcjhp', 'aws', 'nmkivrvzz', 'dcefg', 'xuztm', 'gxgwy', 'oztuemw', 'hpz', 'pxbxfgoms', "
               "'tracerx', 'yseakm', 'umbzsj', 'xypu', 'caxdedh', 'vtxdfbbmwd', 'onnvmvh', 'oktewsvamv', "
               "'murr', 'kkcinfvmwn', 'ruxjzqzxqx', 'fqygvtgszg', 'rgwqb', 'maxgtaqx', 'wjxnkbb', "
               "'jexdrfnjxw', 'tawk', 'xdloelysh', 'zqx', 'ssiaxueu', 'hmphzf', 'mszlry', 'ljoddebhs', "
               "'oliyycqiej', 'mpryccai', 'edwwggcsdj', 'rdfbyla', 'cfsdjew', 'cndqmiem')",
               "SELECT COUNT(*) FROM T WHERE w IN ('ruyq', 'cqgcgqpmx', 'obgzfokn', 'uschkbh', 'bhsdggdf', "
               "'fmxqrip', 'zbt', 'iogmslirq', 'ctvr', 'zldbcmv', 'uhi', 'drtwrgen', 'uuhcjhp', 'aws', "
               "'nmkivrvzz', 'dcefg', 'xuztm', 'gxgwy', 'oztuemw', 'hpz', 'pxbxfgoms', 'tracerx', "
               "'yseakm', 'umbzsj', 'xypu', 'caxdedh', 'vtxdfbbmwd', 'onnvmvh', 'oktewsvamv', 'murr', "
               "'kkcinfvmwn', 'ruxjzqzxqx', 'fqygvtgszg', 'rgwqb', 'maxgtaqx', 'wjxnkbb', 'jexdrfnjxw', "
               "'tawk', 'xdloelysh', 'zqx', 'ssiaxueu', 'hmphzf', 'mszlry', 'ljoddebhs', 'oliyycqiej', "
               "'mpryccai', 'edwwggcsdj', 'rdfbyla', 'cfsdjew', 'cndqmiem')"},
    BenchQuery{"s2_startswith", Tables::TD, Compare::Multiset, false,  //
               "SELECT COUNT(*) FROM T WHERE STARTSWITH([w], 'ab')",
               "SELECT COUNT(*) FROM T WHERE w LIKE 'ab%'"},
    BenchQuery{"s3_contains_group", Tables::TD, Compare::Multiset, false,
               "SELECT [g], COUNT(*) FROM T WHERE CONTAINS([w], 'an') GROUP BY [g]",
               "SELECT g, COUNT(*) FROM T WHERE w LIKE '%an%' GROUP BY g"},
    BenchQuery{"s4_distinctcount", Tables::TD, Compare::Multiset, false,
               "SELECT [g], DISTINCTCOUNT([k]) FROM T GROUP BY [g]",
               "SELECT g, COUNT(DISTINCT k) FROM T GROUP BY g"},
    BenchQuery{"g1_distinct_computed", Tables::TD, Compare::Multiset, false,
               "SELECT [g], DISTINCTCOUNT(LEFT([w], 3)), DISTINCTCOUNT([k] * 2), DISTINCTCOUNT(UPPER([w])) "
               "FROM T GROUP BY [g]",
               "SELECT g, COUNT(DISTINCT substr(w, 1, 3)), COUNT(DISTINCT k * 2), COUNT(DISTINCT upper(w)) "
               "FROM T GROUP BY g"},
    // Distinct counts of computed values over all rows, and per group of a joined table's key.
    BenchQuery{"g1_distinct_whole", Tables::TD, Compare::Multiset, false,
               "SELECT DISTINCTCOUNT(UPPER([w])), DISTINCTCOUNT([k] * 2), DISTINCTCOUNT(LEFT([w], 3)) FROM T",
               "SELECT COUNT(DISTINCT upper(w)), COUNT(DISTINCT k * 2), COUNT(DISTINCT substr(w, 1, 3)) FROM T"},
    BenchQuery{"g1_distinct_joined", Tables::TD, Compare::Multiset, false,
               "SELECT D[g], DISTINCTCOUNT(T[w]), DISTINCTCOUNT(T[v]) FROM T JOIN D ON T[k] = D[k] GROUP BY D[g]",
               "SELECT D.g, COUNT(DISTINCT T.w), COUNT(DISTINCT T.v) FROM T JOIN D ON T.k = D.k GROUP BY D.g"},
    BenchQuery{"s5_join_back", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM T JOIN (SELECT [k], MAX([v]) AS m FROM T GROUP BY [k]) AS a "
               "ON T[k] = a[k] WHERE T[v] = a[m]",
               "SELECT COUNT(*) FROM T JOIN (SELECT k, MAX(v) AS m FROM T GROUP BY k) AS a "
               "ON T.k = a.k WHERE T.v = a.m"},
    BenchQuery{"s6_anti_join", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM D LEFT JOIN T ON D[k] = T[k] WHERE T[id] IS NULL",
               "SELECT COUNT(*) FROM D LEFT JOIN T ON D.k = T.k WHERE T.id IS NULL"},
    // What users write next, each evaluated row by row today: conditional totals, ranges, text
    // tests and their OR, expression keys beside plain ones, distinct counts of a text and a number,
    // an anti-join onto a filtered subquery, a join back on two keys, three tables, HAVING, ORDER BY
    // a total and text functions under TOP.
    BenchQuery{"n1_case_sums", Tables::TD, Compare::Multiset, false,
               "SELECT SUM(IF(MOD([k], 3) = 0, [v], 0)), SUM(SWITCH(MOD([g], 4), 0, [x], 1, [y], 2, [v], 0)), "
               "SUM(IF([x] > 500, 1, 0)) FROM T",
               "SELECT SUM(CASE WHEN k % 3 = 0 THEN v ELSE 0 END), "
               "SUM(CASE g % 4 WHEN 0 THEN x WHEN 1 THEN y WHEN 2 THEN v ELSE 0 END), "
               "SUM(CASE WHEN x > 500 THEN 1 ELSE 0 END) FROM T"},
    BenchQuery{"n2_case_by_expr", Tables::TD, Compare::Multiset, false,
               "SELECT MOD([g], 10), SUM(IF([v] > 500, [v] - 500, 0)), SUM(IF([y] < 0.25, 1, 0)) FROM T "
               "GROUP BY MOD([g], 10)",
               "SELECT g % 10, SUM(CASE WHEN v > 500 THEN v - 500 ELSE 0 END), "
               "SUM(CASE WHEN y < 0.25 THEN 1 ELSE 0 END) FROM T GROUP BY g % 10"},
    BenchQuery{"n3_between", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM([v]) FROM T WHERE [x] BETWEEN 100 AND 300 AND [y] BETWEEN 0.2 AND 0.4",
               "SELECT COUNT(*), SUM(v) FROM T WHERE x BETWEEN 100 AND 300 AND y BETWEEN 0.2 AND 0.4"},
    BenchQuery{"n4_text_or", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM T WHERE STARTSWITH([w], 'b') OR CONTAINS([w], 'qu')",
               "SELECT COUNT(*) FROM T WHERE w LIKE 'b%' OR w LIKE '%qu%'"},
    BenchQuery{"n5_text_and_range", Tables::TD, Compare::Multiset, false,
               "SELECT [g], COUNT(*) FROM T WHERE CONTAINS([w], 'e') AND [v] BETWEEN 250 AND 750 GROUP BY [g]",
               "SELECT g, COUNT(*) FROM T WHERE w LIKE '%e%' AND v BETWEEN 250 AND 750 GROUP BY g"},
    BenchQuery{"n6_expr_key", Tables::TD, Compare::Multiset, false,
               "SELECT LEFT([w], 1), [g], COUNT(*), SUM([v]) FROM T GROUP BY LEFT([w], 1), [g]",
               "SELECT substr(w, 1, 1), g, COUNT(*), SUM(v) FROM T GROUP BY substr(w, 1, 1), g"},
    BenchQuery{"n7_distinct_text", Tables::TD, Compare::Multiset, false,
               "SELECT [g], DISTINCTCOUNT([w]), DISTINCTCOUNT([k]) FROM T WHERE [w] > 'm' GROUP BY [g]",
               "SELECT g, COUNT(DISTINCT w), COUNT(DISTINCT k) FROM T WHERE w > 'm' GROUP BY g"},
    BenchQuery{"n8_anti_sub", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM D LEFT JOIN (SELECT [k] FROM T WHERE [v] > 900) AS a ON D[k] = a[k] "
               "WHERE a[k] IS NULL",
               "SELECT COUNT(*) FROM D LEFT JOIN (SELECT k FROM T WHERE v > 900) AS a ON D.k = a.k "
               "WHERE a.k IS NULL"},
    BenchQuery{"n9_join_back2", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[v]) FROM T JOIN (SELECT [g], MOD([k], 4) AS m, MAX([v]) AS hi FROM T "
               "GROUP BY [g], MOD([k], 4)) AS s ON T[g] = s[g] AND MOD(T[k], 4) = s[m] WHERE T[v] >= s[hi] - 50",
               "SELECT COUNT(*), SUM(T.v) FROM T JOIN (SELECT g, k % 4 AS m, MAX(v) AS hi FROM T "
               "GROUP BY g, k % 4) AS s ON T.g = s.g AND T.k % 4 = s.m WHERE T.v >= s.hi - 50"},
    BenchQuery{"n10_three_tables", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[v]) FROM T JOIN D ON T[k] = D[k] JOIN E ON D[g] = E[g] "
               "WHERE T[x] > 500 AND D[y] < 0.5 AND E[v] > 100",
               "SELECT COUNT(*), SUM(T.v) FROM T JOIN D ON T.k = D.k JOIN E ON D.g = E.g "
               "WHERE T.x > 500 AND D.y < 0.5 AND E.v > 100"},
    BenchQuery{"n11_having", Tables::TD, Compare::Multiset, false,
               "SELECT [k], COUNT(*), SUM([v]) FROM T GROUP BY [k] HAVING COUNT(*) > 9 AND SUM([v]) > 6000",
               "SELECT k, COUNT(*), SUM(v) FROM T GROUP BY k HAVING COUNT(*) > 9 AND SUM(v) > 6000"},
    // A group per row: the groups of every thread's own are as many as its rows.
    BenchQuery{"p1_group_id_having", Tables::TD, Compare::Multiset, false,
               "SELECT [id], SUM([v]) FROM T GROUP BY [id] HAVING COUNT(*) > 1",
               "SELECT id, SUM(v) FROM T GROUP BY id HAVING COUNT(*) > 1"},
    BenchQuery{"n12_order_total", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [g], SUM([v]) FROM T GROUP BY [g] ORDER BY SUM([v]) DESC, [g]",
               "SELECT g, SUM(v) FROM T GROUP BY g ORDER BY SUM(v) DESC, g LIMIT 20"},
    BenchQuery{"n13_top_text", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [id], UPPER([w]), LEN([w]), LEFT([w], 2) FROM T ORDER BY [v] DESC, [id]",
               "SELECT id, upper(w), length(w), substr(w, 1, 2) FROM T ORDER BY v DESC, id LIMIT 20"},
    // Boolean combinations: NOT over a text and a number test, an OR of text and number tests, an
    // IN list of numbers with a duplicate, and NOT IN beside an OR with IS NULL.
    BenchQuery{"b1_not_text_number", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM([v]) FROM T WHERE NOT ([w] > 'm' AND [v] < 500)",
               "SELECT COUNT(*), SUM(v) FROM T WHERE NOT (w > 'm' AND v < 500)"},
    BenchQuery{"b1_or_text_number", Tables::TD, Compare::Multiset, false,
               "SELECT [g], COUNT(*) FROM T WHERE [w] < 'c' OR [x] > 900 OR [w] = 'tawk' GROUP BY [g]",
               "SELECT g, COUNT(*) FROM T WHERE w < 'c' OR x > 900 OR w = 'tawk' GROUP BY g"},
    BenchQuery{"b1_in_numbers", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM([v]) FROM T WHERE [g] IN (3, 17, 17, 256, 511, 600, 777, 999, 1000, 42)",
               "SELECT COUNT(*), SUM(v) FROM T WHERE g IN (3, 17, 17, 256, 511, 600, 777, 999, 1000, 42)"},
    BenchQuery{"b1_not_in_is_null", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*) FROM T WHERE [g] NOT IN (5, 10, 15, 20) AND ([y] < 0.1 OR [w] IS NULL OR NOT ([k] > 150000))",
               "SELECT COUNT(*) FROM T WHERE g NOT IN (5, 10, 15, 20) AND (y < 0.1 OR w IS NULL OR NOT (k > 150000))"},
    // Joins on several keys, in chains, with a filtered build side, and onto a filtered subquery.
    BenchQuery{"j1_join_back_keys", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[x]) FROM T JOIN (SELECT [g], [w], MAX([v]) AS hi FROM T GROUP BY [g], [w]) "
               "AS s ON T[g] = s[g] AND T[w] = s[w] WHERE T[v] = s[hi]",
               "SELECT COUNT(*), SUM(T.x) FROM T JOIN (SELECT g, w, MAX(v) AS hi FROM T GROUP BY g, w) "
               "AS s ON T.g = s.g AND T.w = s.w WHERE T.v = s.hi"},
    BenchQuery{"j2_two_keys", Tables::TD, Compare::Multiset, false,
               "SELECT D[g], COUNT(*), SUM(T[v]) FROM T JOIN D ON T[k] = D[k] AND T[w] = D[w] GROUP BY D[g]",
               "SELECT D.g, COUNT(*), SUM(T.v) FROM T JOIN D ON T.k = D.k AND T.w = D.w GROUP BY D.g"},
    BenchQuery{"j3_chain_count", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(D[x]) FROM T JOIN D ON T[k] = D[k] JOIN E ON D[g] = E[g]",
               "SELECT COUNT(*), SUM(D.x) FROM T JOIN D ON T.k = D.k JOIN E ON D.g = E.g"},
    BenchQuery{"j4_chain_group", Tables::TD, Compare::Multiset, false,
               "SELECT E[w], COUNT(*), SUM(T[v]) FROM T JOIN D ON T[k] = D[k] JOIN E ON D[g] = E[g] GROUP BY E[w]",
               "SELECT E.w, COUNT(*), SUM(T.v) FROM T JOIN D ON T.k = D.k JOIN E ON D.g = E.g GROUP BY E.w"},
    BenchQuery{"j5_build_filter", Tables::TD, Compare::Multiset, false,
               "SELECT T[g], COUNT(*), SUM(D[v]) FROM T JOIN D ON T[k] = D[k] WHERE D[y] < 0.3 GROUP BY T[g]",
               "SELECT T.g, COUNT(*), SUM(D.v) FROM T JOIN D ON T.k = D.k WHERE D.y < 0.3 GROUP BY T.g"},
    BenchQuery{"j6_anti_filtered", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[v]) FROM T LEFT JOIN (SELECT [k] FROM D WHERE [y] < 0.5) AS a "
               "ON T[k] = a[k] WHERE a[k] IS NULL",
               "SELECT COUNT(*), SUM(T.v) FROM T LEFT JOIN (SELECT k FROM D WHERE y < 0.5) AS a "
               "ON T.k = a.k WHERE a.k IS NULL"},
    BenchQuery{"j7_semi_distinct", Tables::TD, Compare::Multiset, false,
               "SELECT T[g], COUNT(*) FROM T JOIN (SELECT DISTINCT [k] FROM D WHERE [x] > 0.5) AS s "
               "ON T[k] = s[k] GROUP BY T[g]",
               "SELECT T.g, COUNT(*) FROM T JOIN (SELECT DISTINCT k FROM D WHERE x > 0.5) AS s "
               "ON T.k = s.k GROUP BY T.g"},
    // Joins back onto a grouped subquery on keys that are no whole numbers: the rows holding each
    // group's largest fractional value, by a number and a fraction, by a text and a fraction, by a
    // fraction alone, by a date, and by a date, a text and a fraction at once.
    BenchQuery{"k1_back_fraction", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[x]) FROM T JOIN (SELECT [g], MAX([v]) AS mv FROM T GROUP BY [g]) AS m "
               "ON T[g] = m[g] AND T[v] = m[mv]",
               "SELECT COUNT(*), SUM(T.x) FROM T JOIN (SELECT g, MAX(v) AS mv FROM T GROUP BY g) AS m "
               "ON T.g = m.g AND T.v = m.mv"},
    BenchQuery{"k2_back_text", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[x]) FROM T JOIN (SELECT [w], MAX([v]) AS mv FROM T GROUP BY [w]) AS m "
               "ON T[w] = m[w] AND T[v] = m[mv]",
               "SELECT COUNT(*), SUM(T.x) FROM T JOIN (SELECT w, MAX(v) AS mv FROM T GROUP BY w) AS m "
               "ON T.w = m.w AND T.v = m.mv"},
    BenchQuery{"k3_fraction_key", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[x]) FROM T JOIN (SELECT MAX([v]) AS mv FROM T GROUP BY [g]) AS m "
               "ON T[v] = m[mv]",
               "SELECT COUNT(*), SUM(T.x) FROM T JOIN (SELECT MAX(v) AS mv FROM T GROUP BY g) AS m "
               "ON T.v = m.mv"},
    BenchQuery{"k4_back_date", Tables::Orders, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(o.amount) FROM orders AS o JOIN (SELECT day, MAX(amount) AS hi FROM orders "
               "GROUP BY day) AS m ON o.day = m.day AND o.amount = m.hi",
               "SELECT COUNT(*), SUM(o.amount) FROM orders AS o JOIN (SELECT day, MAX(amount) AS hi FROM orders "
               "GROUP BY day) AS m ON o.day = m.day AND o.amount = m.hi"},
    BenchQuery{"k5_date_key", Tables::Orders, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(m.hi) FROM orders AS o JOIN (SELECT day, MAX(amount) AS hi FROM orders "
               "GROUP BY day) AS m ON o.day = m.day",
               "SELECT COUNT(*), SUM(m.hi) FROM orders AS o JOIN (SELECT day, MAX(amount) AS hi FROM orders "
               "GROUP BY day) AS m ON o.day = m.day"},
    BenchQuery{"k6_back_date_text", Tables::Orders, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(o.amount) FROM orders AS o JOIN (SELECT day, region, MAX(amount) AS hi FROM "
               "orders GROUP BY day, region) AS m ON o.day = m.day AND o.region = m.region AND o.amount = m.hi",
               "SELECT COUNT(*), SUM(o.amount) FROM orders AS o JOIN (SELECT day, region, MAX(amount) AS hi FROM "
               "orders GROUP BY day, region) AS m ON o.day = m.day AND o.region = m.region AND o.amount = m.hi"},
    // Computed keys: TOP n and a full sort by an expression, DISTINCT of a text function, GROUP BY
    // LEN and a text function, a total of an expression by a computed key, and distinct counts per
    // group under a text range.
    BenchQuery{"c1_top_expr", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 100 [id], [v] * [y] - [x] FROM T ORDER BY [v] * [y] - [x] DESC, [id]",
               "SELECT id, v * y - x FROM T ORDER BY v * y - x DESC, id LIMIT 100"},
    BenchQuery{"c1_distinct_upper", Tables::TD, Compare::Set, false,  //
               "SELECT DISTINCT UPPER([w]) FROM T",
               "SELECT DISTINCT upper(w) FROM T"},
    BenchQuery{"c1_distinct_left", Tables::TD, Compare::Set, false,  //
               "SELECT DISTINCT LEFT([w], 2), [g] FROM T",
               "SELECT DISTINCT substr(w, 1, 2), g FROM T"},
    // Nearly every pair of a word and a region a group of its own: far more groups than a caller
    // is shown.
    BenchQuery{"s1_group_pairs", Tables::TD, Compare::Multiset, false,  //
               "SELECT [w], [g], COUNT(*), MAX([v]) FROM T GROUP BY [w], [g]",
               "SELECT w, g, COUNT(*), MAX(v) FROM T GROUP BY w, g"},
    BenchQuery{"c1_group_len", Tables::TD, Compare::Multiset, false,
               "SELECT LEN([w]), COUNT(*), SUM([v]), MAX([x]) FROM T GROUP BY LEN([w])",
               "SELECT length(w), COUNT(*), SUM(v), MAX(x) FROM T GROUP BY length(w)"},
    BenchQuery{"c1_group_upper", Tables::TD, Compare::Multiset, false,
               "SELECT UPPER([w]), COUNT(*), SUM([v] * [y]) FROM T GROUP BY UPPER([w])",
               "SELECT upper(w), COUNT(*), SUM(v * y) FROM T GROUP BY upper(w)"},
    BenchQuery{"c1_order_len", Tables::TD, Compare::Ordered, false,  //
               "SELECT [id], LEN([w]) FROM T ORDER BY LEN([w]) DESC, [id]",
               "SELECT id, length(w) FROM T ORDER BY length(w) DESC, id"},
    BenchQuery{"c1_distinctcount_range", Tables::TD, Compare::Multiset, false,
               "SELECT [g], DISTINCTCOUNT([k]), DISTINCTCOUNT([w]) FROM T WHERE [w] >= 'c' AND [w] < 'h' GROUP BY [g]",
               "SELECT g, COUNT(DISTINCT k), COUNT(DISTINCT w) FROM T WHERE w >= 'c' AND w < 'h' GROUP BY g"},
    // What TOP n shows, worked out for the n rows alone: text functions of rows ordered by plain
    // columns (by the id, against the order the rows come in, and by a key of many ties), and a
    // weighted average over groups ordered by their key.
    BenchQuery{"l1_top_text_id", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [id], UPPER([w]), LEFT([w], 3) FROM T ORDER BY [id]",
               "SELECT id, upper(w), substr(w, 1, 3) FROM T ORDER BY id LIMIT 20"},
    BenchQuery{"l1_top_text_id_desc", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [id], UPPER([w]), LEFT([w], 3) FROM T ORDER BY [id] DESC",
               "SELECT id, upper(w), substr(w, 1, 3) FROM T ORDER BY id DESC LIMIT 20"},
    BenchQuery{"l1_top_text_ties", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [id], UPPER([w]), LEN([w]) FROM T ORDER BY [g], [id]",
               "SELECT id, upper(w), length(w) FROM T ORDER BY g, id LIMIT 20"},
    // A look at a table's first rows: a TOP with no ORDER BY, whose rows are the first read.
    BenchQuery{"l0_top_first", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 5 [id], [w] FROM T",
               "SELECT id, w FROM T LIMIT 5"},
    BenchQuery{"l2_top_weighted", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [k], SUM([v] * [x]) / SUM([x]) FROM T GROUP BY [k] ORDER BY [k]",
               "SELECT k, SUM(v * x) / SUM(x) FROM T GROUP BY k ORDER BY k LIMIT 20"},
    BenchQuery{"l2_top_weighted_by_total", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 [k], SUM([v] * [x]) / SUM([x]), COUNT(*) FROM T GROUP BY [k] ORDER BY COUNT(*) DESC, [k]",
               "SELECT k, SUM(v * x) / SUM(x), COUNT(*) FROM T GROUP BY k ORDER BY COUNT(*) DESC, k LIMIT 20"},
    // A self-join on a key with a range between the two sides, grouped under HAVING (the pairs
    // the range refuses are never made); a sort of every row by a fraction then the id, and by
    // the key alone (ties kept in the order the rows come).
    BenchQuery{"p1_self_range", Tables::TD, Compare::Multiset, false,
               "SELECT a[k], COUNT(*) FROM T AS a JOIN T AS b ON a[k] = b[k] AND a[v] < b[v] GROUP BY a[k] "
               "HAVING COUNT(*) > 10",
               "SELECT a.k, COUNT(*) FROM T AS a JOIN T AS b ON a.k = b.k AND a.v < b.v GROUP BY a.k "
               "HAVING COUNT(*) > 10"},
    BenchQuery{"p2_sort_all", Tables::TD, Compare::Ordered, false,
               "SELECT [id], [x] FROM T ORDER BY [x] DESC, [id]",
               "SELECT id, x FROM T ORDER BY x DESC, id"},
    BenchQuery{"p3_sort_ties", Tables::TD, Compare::Multiset, false,
               "SELECT [id], [g] FROM T ORDER BY [g]",
               "SELECT id, g FROM T ORDER BY g"},
    // A chain T -> D -> E with a filter on each joined table, whose rows survive the joins only
    // where both filters hold: the TOP of T's rows by a column of T, and a grouping by E's column.
    BenchQuery{"o1_chain_top", Tables::TD, Compare::Ordered, false,
               "SELECT TOP 20 T[id], T[v], D[x], E[w] FROM T JOIN D ON T[k] = D[k] JOIN E ON D[g] = E[g] "
               "WHERE D[y] < 0.1 AND E[x] < 0.2 ORDER BY T[v] DESC, T[id]",
               "SELECT T.id, T.v, D.x, E.w FROM T JOIN D ON T.k = D.k JOIN E ON D.g = E.g "
               "WHERE D.y < 0.1 AND E.x < 0.2 ORDER BY T.v DESC, T.id LIMIT 20"},
    BenchQuery{"o2_chain_group", Tables::TD, Compare::Multiset, false,
               "SELECT E[w], COUNT(*), SUM(T[v]) FROM T JOIN D ON T[k] = D[k] JOIN E ON D[g] = E[g] "
               "WHERE D[y] < 0.1 AND E[x] < 0.2 GROUP BY E[w]",
               "SELECT E.w, COUNT(*), SUM(T.v) FROM T JOIN D ON T.k = D.k JOIN E ON D.g = E.g "
               "WHERE D.y < 0.1 AND E.x < 0.2 GROUP BY E.w"},
    BenchQuery{"o3_join_sharp", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(T[v]) FROM T JOIN D ON T[k] = D[k] WHERE D[x] > 0.95",
               "SELECT COUNT(*), SUM(T.v) FROM T JOIN D ON T.k = D.k WHERE D.x > 0.95"},
    // A filtered table ten times larger than the one it joins onto, read ahead to prune it: the
    // second read of the large table costs less than the rows it spares the smaller one.
    BenchQuery{"o4_large_onto_small", Tables::TD, Compare::Multiset, false,
               "SELECT COUNT(*), SUM(D[v]) FROM D JOIN T ON D[k] = T[k] WHERE T[x] < 0.02",
               "SELECT COUNT(*), SUM(D.v) FROM D JOIN T ON D.k = T.k WHERE T.x < 0.02"},
};

const char* compare_name(Compare c) {
  switch (c) {
    case Compare::Ordered: return "ordered";
    case Compare::Multiset: return "multiset";
    case Compare::Set: return "set";
  }
  return "multiset";
}

/// The queries chosen by --queries (all of them without it).
std::vector<const BenchQuery*> g_chosen;

bool reads(Tables tables) {
  return std::ranges::any_of(g_chosen, [&](const BenchQuery* q) { return q->tables == tables; });
}

/// The environment's `workers` of every query run (--workers).
std::size_t g_workers = 1;
/// Whether filtered joined tables prune the reads of the tables they join onto (off with
/// --joins-as-written, to set the two side by side).
bool g_prune_joins = true;

std::size_t g_orders = 1'000'000;
std::size_t g_customers = 10'000;

constexpr const char* kRegions[] = {"emea", "apac", "latam", "nordics", "dach", "benelux", "iberia", "anz"};
constexpr const char* kSegments[] = {"consumer", "corporate", "smallbusiness", "public"};

// "2024-MM-DD" of day `n` (0-based) of the leap year 2024.
std::string day_of_2024(std::uint64_t n) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (n >= static_cast<std::uint64_t>(kMonthDays[month])) n -= kMonthDays[month++];
  char text[32];
  std::snprintf(text, sizeof text, "2024-%02d-%02d", month + 1, static_cast<int>(n) + 1);
  return text;
}

/// One generated table: its columns as binding sees them and its records as the host holds them,
/// dates in the engine's own form ("YYYY-MM-DDT00:00:00").
struct Table {
  std::vector<query::StoredColumn> columns;
  query::test::MemoryDataset records;
};

Table new_table(std::string name, std::vector<query::StoredColumn> columns, std::size_t rows) {
  Table t;
  t.columns = std::move(columns);
  t.records.name = std::move(name);
  for (const auto& c : t.columns) t.records.columns.push_back(c.name);
  t.records.values.assign(t.columns.size(), {});
  for (auto& v : t.records.values) v.reserve(rows);
  return t;
}

// orders(id, customer, region, amount, day), from a fixed seed. Orders have no field index, as a
// fact table mostly has none.
Table make_orders() {
  Table out = new_table("orders",
                        {{"id", FormulaType::Number},
                         {"customer", FormulaType::Number},
                         {"region", FormulaType::Text},
                         {"amount", FormulaType::Number},
                         {"day", FormulaType::Date}},
                        g_orders);
  auto& o = out.records.values;
  std::uint64_t state = 0x2545F4914F6CDD1Du;
  for (std::size_t i = 1; i <= g_orders; ++i) {
    const std::uint64_t r = tabrix::bench::next_random(state);
    o[0].push_back(FormulaValue::number(static_cast<double>(i)));
    o[1].push_back(FormulaValue::number(static_cast<double>(1 + r % g_customers)));
    o[2].push_back(FormulaValue::text(kRegions[(r >> 20) % 8]));
    o[3].push_back(FormulaValue::number(static_cast<double>(1 + (r >> 24) % 500'000) / 100));
    o[4].push_back(FormulaValue::text(day_of_2024((r >> 44) % 366) + "T00:00:00"));
  }
  out.records.indexed.emplace();
  return out;
}

// customers(id, segment), looked up by id.
Table make_customers() {
  Table out = new_table("customers", {{"id", FormulaType::Number}, {"segment", FormulaType::Text}}, g_customers);
  auto& c = out.records.values;
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 1; i <= g_customers; ++i) {
    const std::uint64_t r = tabrix::bench::next_random(state);
    c[0].push_back(FormulaValue::number(static_cast<double>(i)));
    c[1].push_back(FormulaValue::text(kSegments[(r >> 32) % 4]));
  }
  out.records.indexed = std::vector<std::string>{"id"};
  return out;
}

// ---- T and D ----
//
// T's k runs over 1..kTKeys whatever T's size, and D's k are the distinct numbers 2, 5, 8, … (one in
// three, up to three times D's size), so that about a third of T meets D, both EXCEPTs keep rows
// (T's keys off the step of three; D's keys above kTKeys and those no row of T drew) and a larger T
// only adds rows to the same key space.

std::size_t g_t_rows = 1'000'000;
std::size_t g_d_rows = 100'000;
constexpr std::uint64_t kTKeys = 200'000;
constexpr std::uint64_t kGroups = 1'000;
constexpr std::size_t kWords = 10'000;

/// kWords lower-case words of 3 to 10 letters (a few may repeat), the values of w.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    out.reserve(kWords);
    std::uint64_t state = 0xD1B54A32D192ED03u;
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint64_t r = tabrix::bench::next_random(state);
      std::string word(3 + r % 8, 'a');
      r = tabrix::bench::next_random(state);
      for (char& ch : word) ch = static_cast<char>('a' + (r % 26)), r /= 26;
      out.push_back(std::move(word));
    }
    return out;
  }();
  return w;
}

std::vector<query::StoredColumn> td_columns() {
  return {{"id", FormulaType::Number}, {"k", FormulaType::Number}, {"g", FormulaType::Number},
          {"v", FormulaType::Number},  {"x", FormulaType::Number}, {"y", FormulaType::Number},
          {"w", FormulaType::Text}};
}

/// One row of T or D from two random numbers: g in 1..kGroups, v in [0, 1000) to the cent and w
/// one of the words from the first; x in [0, `x_range`) and y in [0, 1), each a millionth of the
/// range apart, from the second.
void push_td_row(Table& t, std::size_t id, std::uint64_t k, std::uint64_t r, std::uint64_t s, double x_range) {
  auto& c = t.records.values;
  c[0].push_back(FormulaValue::number(static_cast<double>(id)));
  c[1].push_back(FormulaValue::number(static_cast<double>(k)));
  c[2].push_back(FormulaValue::number(static_cast<double>(1 + r % kGroups)));
  c[3].push_back(FormulaValue::number(static_cast<double>((r >> 10) % 100'000) / 100));
  c[4].push_back(FormulaValue::number(static_cast<double>((s & 0xFFFFFFFF) % 1'000'000) / (1'000'000 / x_range)));
  c[5].push_back(FormulaValue::number(static_cast<double>((s >> 32) % 1'000'000) / 1'000'000));
  c[6].push_back(FormulaValue::text(words()[(r >> 40) % kWords]));
}

// T: x in [0, 1000), no field index (a fact table).
Table make_t() {
  Table out = new_table("T", td_columns(), g_t_rows);
  std::uint64_t state = 0x8CB92BA72F3D8DD7u;
  for (std::size_t i = 1; i <= g_t_rows; ++i) {
    const std::uint64_t k = 1 + tabrix::bench::next_random(state) % kTKeys;
    const std::uint64_t r = tabrix::bench::next_random(state);
    push_td_row(out, i, k, r, tabrix::bench::next_random(state), 1000);
  }
  out.records.indexed.emplace();
  return out;
}

// D: x in [0, 1), a field index on k (the table joined to, as SQLite's index on D.k).
Table make_d() {
  Table out = new_table("D", td_columns(), g_d_rows);
  std::uint64_t state = 0x94D049BB133111EBu;
  for (std::size_t i = 1; i <= g_d_rows; ++i) {
    const std::uint64_t r = tabrix::bench::next_random(state);
    push_td_row(out, i, 3 * i - 1, r, tabrix::bench::next_random(state), 1);
  }
  out.records.indexed = std::vector<std::string>{"k"};
  return out;
}

// E: kGroups rows, one per g (1..kGroups), k as D's first keys; a small table joined by g.
Table make_e() {
  Table out = new_table("E", td_columns(), kGroups);
  std::uint64_t state = 0xBF58476D1CE4E5B9u;
  for (std::size_t i = 1; i <= kGroups; ++i) {
    const std::uint64_t r = tabrix::bench::next_random(state);
    push_td_row(out, i, 3 * i - 1, r, tabrix::bench::next_random(state), 1);
    out.records.values[2].back() = FormulaValue::number(static_cast<double>(i));
  }
  out.records.indexed = std::vector<std::string>{"g"};
  return out;
}

/// The tables the chosen queries read, generated once from fixed seeds, dates in the engine's own
/// form ("YYYY-MM-DDT00:00:00").
const std::vector<Table>& tables() {
  static const std::vector<Table> all = [] {
    std::vector<Table> out;
    if (reads(Tables::Orders)) {
      out.push_back(make_orders());
      out.push_back(make_customers());
    }
    if (reads(Tables::TD)) {
      out.push_back(make_t());
      out.push_back(make_d());
      out.push_back(make_e());
    }
    return out;
  }();
  return all;
}

// The host, filled once: putting the tables into the reader's own form is part of no query.
tabrix::bench::QueryBenchHost& bench_host() {
  static const auto host = [] {
    auto h = std::make_unique<tabrix::bench::QueryBenchHost>();
    std::uint64_t handle = 0;
    for (const Table& table : tables()) {
      query::DatasetTableView view;
      view.name = table.records.name;
      view.number = view.handle = ++handle;
      view.stored_columns = table.columns;
      h->datasets.push_back(std::move(view));
      h->reader.put(handle, table.records);
    }
    return h;
  }();
  return *host;
}

// ---- Running one query ----

query::Query parse_one(std::string_view text) {
  auto statements = query::parse_script_text(text);
  if (!statements || statements->size() != 1) {
    std::cerr << "cannot parse: " << text << '\n';
    std::exit(1);
  }
  auto* q = std::get_if<query::stmt::Query>(&statements->front().node);
  if (q == nullptr) {
    std::cerr << "not a query: " << text << '\n';
    std::exit(1);
  }
  return std::move(q->query);
}

// One statement: its own counters, as the script runner gives each statement.
std::expected<query::SelectResult, query::QueryError> run_query(std::string_view text) {
  tabrix::bench::BenchStatement statement;
  statement.workers = g_workers;
  statement.prune_joins = g_prune_joins;
  auto& host = bench_host();
  const query::QueryEnv env = statement.env(host, host.clock_texts());
  boost::asio::io_context io;
  return tabrix::store::test::run_on(
      io, [](const query::QueryEnv& env, query::Query parsed)
              -> boost::asio::awaitable<std::expected<query::SelectResult, query::QueryError>> {
        auto bound = co_await query::bind_query(env, parsed, 0);
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        co_return co_await query::run_subquery_source({}, *bound, env);
      }(env, parse_one(text)));
}

void BM_Engine(benchmark::State& state, const BenchQuery& q) {
  // The first run pays for the process's first touch of the memory the rows take; the SQL
  // systems are timed after a first run too.
  // That run is also the one whose heap is counted, after the tables are loaded.
  (void)bench_host();
  std::optional<std::string> failed;
  const std::int64_t peak = tabrix::bench::heap_peak_of([&] {
    if (auto warm = run_query(q.qvql); !warm) failed = warm.error().message;
  });
  if (failed) {
    state.SkipWithError(failed->c_str());
    return;
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  for (auto _ : state) {
    auto result = run_query(q.qvql);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result->rows.data());
  }
}

// Answers every query name read from standard input with one run's time, as `--serve` says.
int serve_queries() {
  (void)bench_host();
  for (std::string name; std::getline(std::cin, name);) {
    auto it = std::ranges::find_if(kQueries, [&](const BenchQuery& q) { return q.name == name; });
    if (it == kQueries.end()) {
      std::cout << "error no query is named " << name << std::endl;
      continue;
    }
    double ms = 0;
    std::optional<std::string> failed;
    {
      const auto start = std::chrono::steady_clock::now();
      auto result = run_query(it->qvql);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!result) failed = result.error().message;
    }
    // Answered once the answer is freed: a caller on the same core starts its next run at once,
    // and would otherwise share the core with this freeing.
    if (failed) {
      std::cout << "error " << *failed << std::endl;
    } else {
      std::cout << ms << std::endl;
    }
  }
  return 0;
}

// ---- Files for the driver ----

void append_value(std::string& out, const FormulaValue& v) {
  if (v.is_number()) {
    char text[400];  // fixed notation of the largest double
    auto end = std::to_chars(text, text + sizeof text, v.as_number(), std::chars_format::fixed).ptr;
    out.append(text, end);
  } else if (v.is_text()) {
    out += v.as_text();
  } else if (v.is_boolean()) {
    out += v.as_boolean() ? "true" : "false";
  }
}

void write_csv(const std::string& path, const Table& t) {
  std::ofstream file(path, std::ios::binary);
  std::string out;
  for (std::size_t c = 0; c < t.columns.size(); ++c) out += (c ? "," : "") + t.columns[c].name;
  out += '\n';
  for (std::size_t r = 0; r < t.records.size(); ++r) {
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      if (c) out += ',';
      const FormulaValue& v = t.records.values[c][r];
      // Dates go out as "YYYY-MM-DD", the form SQL systems read as a date.
      if (t.columns[c].type == FormulaType::Date) out += v.as_text().substr(0, 10);
      else append_value(out, v);
    }
    out += '\n';
    if (out.size() > (1u << 20)) file << out, out.clear();
  }
  file << out;
}

void write_results(const std::string& dir) {
  for (const BenchQuery* q : g_chosen) {
    auto result = run_query(q->qvql);
    if (!result) {
      std::ofstream(dir + "/" + q->name + ".error", std::ios::binary) << result.error().message << '\n';
      continue;
    }
    std::string out;
    for (const auto& row : result->rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += '\t';
        append_value(out, row[c]);
      }
      out += '\n';
    }
    std::ofstream(dir + "/" + q->name + ".tsv", std::ios::binary) << out;
  }
}

std::optional<std::string_view> flag_value(std::string_view arg, std::string_view flag) {
  if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=') return std::nullopt;
  return arg.substr(flag.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A server keeps the heap its queries free for the next ones. Left to itself, glibc hands a freed
  // heap top back to the kernel once it passes a few tens of MB, and maps every large block (a
  // list of a million rows or keys) afresh, so that every query over a million rows would
  // first-touch (page-fault) all its memory again: that measures the allocator's policy, not the
  // engine, and whether the trim happens turns on where one stray small block happens to sit.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::vector<char*> rest{argv[0]};
  std::optional<std::string> data_dir, results_dir, chosen;
  bool list = false, serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = flag_value(arg, "--orders")) g_orders = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--customers")) g_customers = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--t-rows")) g_t_rows = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--d-rows")) g_d_rows = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--queries")) chosen = std::string(*v);
    else if (arg == "--joins-as-written") g_prune_joins = false;
    else if (auto v = flag_value(arg, "--workers")) g_workers = std::strtoull(std::string(*v).c_str(), nullptr, 10);
    else if (auto v = flag_value(arg, "--write-data")) data_dir = std::string(*v);
    else if (auto v = flag_value(arg, "--write-results")) results_dir = std::string(*v);
    else if (arg == "--list-queries") list = true;
    else if (arg == "--serve") serve = true;
    else rest.push_back(argv[i]);
  }
  if (g_orders == 0 || g_customers == 0 || g_t_rows == 0 || g_d_rows == 0) {
    std::cerr << "--orders, --customers, --t-rows and --d-rows take a count above 0\n";
    return 1;
  }
  for (const auto& q : kQueries) g_chosen.push_back(&q);
  if (chosen) {
    g_chosen.clear();
    for (const auto part : std::views::split(std::string_view(*chosen), ',')) {
      const std::string_view name(part.begin(), part.end());
      auto it = std::ranges::find_if(kQueries, [&](const BenchQuery& q) { return q.name == name; });
      if (it == kQueries.end()) {
        std::cerr << "no query is named " << name << '\n';
        return 1;
      }
      g_chosen.push_back(&*it);
    }
  }
  if (list) {
    for (const BenchQuery* q : g_chosen) {
      std::cout << q->name << '\t' << compare_name(q->compare) << '\t' << (q->stress ? "stress" : "-") << '\t'
                << q->qvql << '\t' << q->sql << '\n';
    }
    return 0;
  }
  if (data_dir) {
    for (const Table& t : tables()) write_csv(*data_dir + "/" + t.records.name + ".csv", t);
    return 0;
  }
  if (results_dir) {
    write_results(*results_dir);
    return 0;
  }
  if (serve) return serve_queries();

  for (const BenchQuery* q : g_chosen) {
    benchmark::RegisterBenchmark((std::string("BM_Engine/") + q->name).c_str(), BM_Engine, *q)
        ->Unit(benchmark::kMillisecond);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(bench_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
