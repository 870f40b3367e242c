#pragma once
// The index entry of a report's public link token: which workspace and report the token opens.
// Setting or resetting a link token writes it; the link's reader finds the report through it.
//
// JSON form, compact, both members always written and required: {"tenantId":7,"reportId":42}.
// Unknown keys are skipped, a key given twice is refused, and [tenantId, reportId] reads too.

#include <cstdint>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

struct LinkTokenIndex {
  std::uint64_t tenant_id = 0;  ///< the workspace
  std::uint64_t report_id = 0;  ///< the report the token opens
  friend bool operator==(const LinkTokenIndex&, const LinkTokenIndex&) = default;
};

const json::RecordForm& json_form(std::type_identity<LinkTokenIndex>);

}  // namespace tabrix::core
