/*
 * Maps operations to flags one for one, so a delete with neither `record_id` nor `key` comes out
 * with both set.
 */
#include "commits/operation_flags.hpp"

namespace tabrix::engine {

std::vector<OperationFlags> commit_operation_flags(std::span<const core::Operation> operations) {
  std::vector<OperationFlags> flags;
  flags.reserve(operations.size());
  for (const core::Operation& operation : operations)
    flags.push_back({operation.delete_record, !operation.record_id && !operation.key});
  return flags;
}

}  // namespace tabrix::engine
