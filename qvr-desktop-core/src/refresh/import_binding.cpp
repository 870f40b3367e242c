/*
 * Updates a dataset's binding from a finished import and works out the instant from which the next
 * incremental reload should start.
 */
#include "qvr-desktop-core/refresh/import_binding.hpp"

#include <utility>
#include <variant>

namespace qvr::desktop {

namespace core = tabrix::core;

core::DatasetBinding finalize_import_binding(core::DatasetBinding binding, std::uint64_t tenant,
                                             const qvr::connect::ImportSummary& outcome, bool rows_kept,
                                             const core::UtcDateTime& now) {
  // A document's own binding keeps its ids. Elsewhere a workspace id of 0 counts as unset and
  // takes the tenant.
  if (binding.home != core::BindingHome::Document) {
    binding.dataset_id = outcome.dataset_id;
    if (binding.workspace_id == 0) binding.workspace_id = tenant;
  }
  if (rows_kept) {
    binding.imported_at = now;
    binding.rows = outcome.rows;
  }
  return binding;
}

std::optional<core::OffsetDateTime> reload_since_of_import(const core::DatasetBinding& binding,
                                                           const qvr::connect::ImportSummary& outcome) {
  if (!std::holds_alternative<core::IncrementalRule>(binding.reload)) return std::nullopt;
  // The start of the read is used, so changes made while it ran lie after the mark.
  auto read = core::parse_rfc3339(outcome.read_started_at);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace qvr::desktop
