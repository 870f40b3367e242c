#pragma once
// A script run against the in-memory host, with a sink that writes every event as one line of a
// transcript, so that a test compares a whole run's output with one text.
//
// Lines: "batch N @start", "columns name:kind, …", "row v | v | …" (texts quoted, blank as
// NULL), "end N" (with " truncated"), "message text", "plan op detail", "temp <json>",
// "error N [start,end] text", "bound #N rows=R|- level=0|1 text=… columns=… reads=… indexes=…".

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "select/fake_host.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/run/runner.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::query::test {

/// Each sink call as one transcript line.
class RecordingSink final : public RunSink {
 public:
  std::vector<std::string> lines;

  /// The transcript, one line per event, each ended by "\n".
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  /// Only the lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  static std::string kind_text(ValueKind k) {
    switch (k) {
      case ValueKind::Text: return "text";
      case ValueKind::Number: return "number";
      case ValueKind::Date: return "date";
      case ValueKind::Boolean: return "boolean";
      case ValueKind::Mixed: break;
    }
    return "mixed";
  }
  static std::string value_text(const FormulaValue& v) {
    if (v.is_blank()) return "NULL";
    if (v.is_text()) return "'" + formula::formula_value_text(v) + "'";
    return formula::formula_value_text(v);
  }
  static std::string columns_text(std::span<const ResultColumn> columns) {
    std::string out;
    for (const auto& c : columns) {
      if (!out.empty()) out += ", ";
      out += c.name + ":" + kind_text(c.kind);
    }
    return out;
  }

  void result_start(std::span<const ResultColumn> columns) override { lines.push_back("columns " + columns_text(columns)); }
  void result_row(std::span<const FormulaValue> row) override {
    std::string out = "row ";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + value_text(row[i]);
    lines.push_back(out);
  }
  void result_end(std::uint64_t rows_shown, bool truncated) override {
    lines.push_back("end " + std::to_string(rows_shown) + (truncated ? " truncated" : ""));
  }
  void message(std::string_view text) override { lines.push_back("message " + std::string(text)); }
  void plan(const PlanNode& plan) override { lines.push_back("plan " + plan.op + " " + plan.detail); }
  void temp_tables(const TempTableList& tables) override { lines.push_back("temp " + core::json::to_compact(tables)); }
  void batch_start(std::uint64_t number, std::uint64_t start) override {
    lines.push_back("batch " + std::to_string(number) + " @" + std::to_string(start));
  }
  void error(const QueryError& e) override {
    lines.push_back("error " + std::to_string(e.number) + " [" + std::to_string(e.start) + "," + std::to_string(e.end) +
                    "] " + e.message);
  }
  void statement_bound(const StatementBinding& b) override {
    std::string out = "bound #" + std::to_string(b.statement) +
                      " rows=" + (b.estimated_rows ? std::to_string(*b.estimated_rows) : std::string("-")) +
                      " level=" + (b.row_level ? "1" : "0") + " text=" + b.canonical_text +
                      " columns=" + columns_text(b.columns) + " reads=";
    for (std::size_t i = 0; i < b.reads.size(); ++i) {
      const auto& r = b.reads[i];
      out += (i ? ";" : "") + (r.folder ? *r.folder + "." : std::string()) + r.name + "(";
      for (std::size_t c = 0; c < r.columns.size(); ++c) out += (c ? "," : "") + r.columns[c];
      out += ")";
    }
    out += " indexes=";
    for (std::size_t i = 0; i < b.indexes.size(); ++i) {
      out += (i ? ";" : "") + std::to_string(b.indexes[i].dataset) + ":";
      for (std::size_t n = 0; n < b.indexes[i].names.size(); ++n) out += (n ? "," : "") + b.indexes[i].names[n];
    }
    lines.push_back(out);
  }
};

/// A dataset the caller can open, read under the handle `number` * 10, changeable unless said.
inline DatasetTableView test_dataset(std::optional<std::string> folder, std::string name, std::uint64_t number,
                                     std::vector<StoredColumn> columns, bool can_change = true) {
  DatasetTableView view;
  view.folder = std::move(folder);
  view.name = std::move(name);
  view.number = number;
  view.handle = number * 10;
  view.stored_columns = std::move(columns);
  view.can_change = can_change;
  return view;
}

/// A host, a recording sink and an io_context for running scripts.
struct RunFixture {
  FakeHost host;
  RecordingSink sink;
  boost::asio::io_context io;

  /// Runs `script` as `run_script` does; the transcript of this run only.
  std::string run(std::string_view script, bool include_plan = false) {
    sink.lines.clear();
    tabrix::store::test::run_on(io, run_script(host, sink, script, include_plan));
    return sink.text();
  }
};

}  // namespace tabrix::query::test
