#pragma once
// The tables in scope of a SELECT, as its binder resolves names against them and its planner
// reads them: the source of each (dataset, temp table or subquery), its columns, the columns the
// query reads and the conditions every row of it must meet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {


struct BoundQuery;

/// A temp table in scope.
struct TempSource {
  TempTableInfo table;
};
/// A subquery in scope, bound one level deeper.
struct SubquerySource {
  std::shared_ptr<const BoundQuery> query;
  std::string display_name;
};
using ScopeSource = std::variant<DatasetTableView, TempSource, SubquerySource>;

/// A column of a table in scope.
struct ScopeColumn {
  std::string name;
  ValueKind kind = ValueKind::Mixed;
};

/// One byte per column telling which columns the query reads, behind a lock of its own: binders
/// mark columns while the scan may be reading the flags of another statement's table.
class UsedColumns {
 public:
  UsedColumns() = default;
  explicit UsedColumns(std::size_t count) : flags_(count, 0) {}
  UsedColumns(const UsedColumns& other);
  UsedColumns& operator=(const UsedColumns& other);

  /// Marks column i (ignored past the end). Const: the flags are bookkeeping beside the table,
  /// set by binders that otherwise only read it.
  void mark(std::size_t i) const;
  /// ORs `flags` in, position by position.
  void merge(std::span<const std::uint8_t> flags);
  /// A copy of the flags.
  [[nodiscard]] std::vector<std::uint8_t> snapshot() const;

 private:
  mutable std::mutex lock_;
  mutable std::vector<std::uint8_t> flags_;
};

/// One table of a SELECT's FROM and JOIN list.
struct TableInScope {
  /// Lower-cased names of restricted columns; true for those withheld as personal data.
  std::unordered_map<std::string, bool> restricted;
  ScopeSource source;
  std::vector<ScopeColumn> columns;  ///< in table order (a dataset: stored, then calculated)
  std::string display_name;
  std::optional<std::string> ref_name;  ///< lower-cased
  std::size_t first_column = 0;         ///< offset of the first column in the scope row
  std::size_t column_count = 0;
  bool nullable = false;  ///< rows of this table may be missing from a joined row
  UsedColumns used;
  /// Conditions over the table row that every row must meet (table filter first, then WHERE).
  std::vector<BoundExpr> conditions;
  std::vector<IndexCondition> index_conditions;

  /// The dataset this table reads, or null for a temp table, subquery or constant source.
  [[nodiscard]] const DatasetTableView* dataset() const { return std::get_if<DatasetTableView>(&source); }
};

}  // namespace tabrix::query
