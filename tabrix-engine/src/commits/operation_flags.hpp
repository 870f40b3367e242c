#pragma once
// What the commit route's access decision needs to know of each operation of a request, before
// any of them is resolved against the dataset: whether it deletes, and whether it adds a row
// (it names no existing one).
//
// Pure and safe to call from any thread.

#include <span>
#include <vector>

#include "tabrix-core/storage/operation.hpp"

namespace tabrix::engine {

/// One operation of a commit request as the access decision sees it.
struct OperationFlags {
  bool deletes = false;       ///< its `delete` flag
  bool names_no_row = false;  ///< it has neither `recordId` nor `key`, whatever it deletes
  friend bool operator==(const OperationFlags&, const OperationFlags&) = default;
};

/// The flags of every operation, in the request's order; none is dropped.
[[nodiscard]] std::vector<OperationFlags> commit_operation_flags(std::span<const core::Operation> operations);

}  // namespace tabrix::engine
