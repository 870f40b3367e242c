#pragma once
// What a run of a query gave, for the tests of quick paths against the general ones, which must
// give exactly the same: the rows or the error, the plan and the statement's counters.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "select/fake_host.hpp"
#include "tabrix-query/select/run/plan_form.hpp"
#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query::test {

struct RunOutcome {
  std::optional<std::vector<Row>> rows;
  std::string error;
  std::string plan;
  std::uint64_t memory = 0;
  std::uint64_t rows_read = 0;
  std::uint64_t last_parsed = 0;  ///< records the last read decoded, also when it failed

  /// What `result` and the counters of `fixture`, which ran it, say.
  static RunOutcome of(const std::expected<SelectResult, QueryError>& result, const EnvFixture& fixture) {
    RunOutcome out;
    if (result) {
      out.rows = result->rows;
      out.plan = plan_json_text(result->plan);
    } else {
      out.error = result.error().message;
    }
    out.memory = fixture.memory.load();
    out.rows_read = fixture.statement_rows.load();
    out.last_parsed = fixture.host.dataset_rows.last_read().rows_parsed;
    return out;
  }

  /// Numbers are the same when their bits are: NaN meets NaN, and -0 does not meet 0.
  static bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
    const auto same = [](const FormulaValue& x, const FormulaValue& y) {
      if (x.is_number() && y.is_number()) {
        return std::bit_cast<std::uint64_t>(x.as_number()) == std::bit_cast<std::uint64_t>(y.as_number());
      }
      return x == y;
    };
    return std::ranges::equal(a, b, [&](const Row& x, const Row& y) { return std::ranges::equal(x, y, same); });
  }
  friend bool operator==(const RunOutcome& a, const RunOutcome& b) {
    return a.rows.has_value() == b.rows.has_value() && (!a.rows || same_rows(*a.rows, *b.rows)) &&
           a.error == b.error && a.plan == b.plan && a.memory == b.memory && a.rows_read == b.rows_read &&
           a.last_parsed == b.last_parsed;
  }
};

/// The rows (blanks as "_", texts quoted, -0 apart from 0) or the error, the memory charged and
/// the plan.
inline std::string describe(const RunOutcome& o) {
  if (!o.rows) return "error: " + o.error + " memory " + std::to_string(o.memory);
  std::string text = std::to_string(o.rows->size()) + " rows, memory " + std::to_string(o.memory) + ":";
  for (const Row& row : *o.rows) {
    text += "\n ";
    for (const FormulaValue& v : row) {
      text += ' ';
      text += v.is_blank()                                                         ? "_"
              : v.is_text()                                                        ? "'" + v.as_text() + "'"
              : v.is_number() && v.as_number() == 0 && std::signbit(v.as_number()) ? "-0"
                                                                                   : formula::formula_value_text(v);
    }
  }
  return text + "\n" + o.plan;
}

}  // namespace tabrix::query::test
