/*
 * Makes a plan node with only op and detail set, moving both strings.
 */
#include "tabrix-query/select/run/plan_nodes.hpp"

#include <utility>

namespace tabrix::query {

PlanNode new_plan_node(std::string op, std::string detail) {
  PlanNode node;
  node.op = std::move(op);
  node.detail = std::move(detail);
  return node;
}

}  // namespace tabrix::query
