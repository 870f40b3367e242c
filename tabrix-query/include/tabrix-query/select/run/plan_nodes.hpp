#pragma once
// What running a query reports besides its rows: the result columns, the resolved ORDER BY of a
// whole query and the plan tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {


struct ResultColumn {
  std::string name;
  std::optional<ColumnOrigin> origin;
  ValueKind kind = ValueKind::Mixed;
};

/// One resolved ORDER BY item of a whole query.
struct OrderKey {
  std::size_t column = 0;  ///< result column index
  bool desc = false;
};

/// One operator of a SELECT's plan tree.
struct PlanNode {
  std::optional<std::uint64_t> rows_in;
  std::optional<ScanStats> scan;  ///< only on "Scan" nodes of a dataset
  std::string op;
  std::string detail;
  std::vector<std::string> notes;
  std::vector<PlanNode> children;
  std::uint64_t rows_out = 0;
};

/// A node with this operator and detail and nothing else set.
[[nodiscard]] PlanNode new_plan_node(std::string op, std::string detail);

}  // namespace tabrix::query
