#pragma once
// One step of a write-back run: one write action as the connector holds it while it writes the
// change rows of the action's operation, and the JSON description of the step's target that the
// audit entry, the run's receipts and the action's fingerprint (canonical_json.hpp) all carry.
// Because the fingerprint hashes it, the description's members and values are fixed exactly; its
// member order is the order the audit shows.
//
// Table or procedure target:
//   {"kind":"table","object":{"name":"dbo.Orders","type":"table"},"queryTextId":0,
//    "statement":null,"textHash":null}
// the name as given (neither parsed nor quoted), the object's type the same word as `kind`.
// Text target:
//   {"kind":"text","object":null,"queryTextId":7,"statement":"…","textHash":"…","parameters":[…]}
// the hash as stored (the empty text stays the empty text), `parameters` always present, each
// {"name":…,"type":…,"list":…} with "delimiter" after them only when the parameter has one.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// A table, named as the user wrote it: a name or a schema-qualified name, parsed when the step
/// is prepared.
struct WriteStepTable {
  std::string name;
  friend bool operator==(const WriteStepTable&, const WriteStepTable&) = default;
};

/// A stored procedure (SQL Server only), named as for a table.
struct WriteStepProcedure {
  std::string name;
  friend bool operator==(const WriteStepProcedure&, const WriteStepProcedure&) = default;
};

/// An approved query text with its declared parameters.
struct WriteStepText {
  std::string text;
  std::string text_hash;  ///< the approved SHA-256 of `text` in hexadecimal; may be empty
  std::vector<tabrix::core::TextParameter> parameters;
  std::uint64_t query_text_id = 0;
  friend bool operator==(const WriteStepText&, const WriteStepText&) = default;
};

using WriteStepTarget = std::variant<WriteStepTable, WriteStepProcedure, WriteStepText>;

struct WriteStep {
  std::string name;  ///< shown in the step results
  tabrix::core::WriteOperation operation = tabrix::core::WriteOperation::Update;  ///< the rows it writes
  std::vector<std::string> keys;                  ///< the dataset's key fields, in the action's order
  std::vector<tabrix::core::Binding> bindings;    ///< in the action's order
  WriteStepTarget target;
  friend bool operator==(const WriteStep&, const WriteStep&) = default;
};

/// The description of `target` (see the header's start); always an object.
[[nodiscard]] tabrix::core::json::Value write_step_target_json(const WriteStepTarget& target);

/// The declared parameters as their description objects, in declaration order.
[[nodiscard]] tabrix::core::json::Array text_parameters_json(std::span<const tabrix::core::TextParameter> parameters);

}  // namespace qvr::connect
