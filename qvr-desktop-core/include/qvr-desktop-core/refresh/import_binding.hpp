#pragma once
// What an import into a dataset leaves in the dataset's binding and refresh state: the binding the
// front end asked for, completed from what the import did, and the moment from which the next
// incremental reload reads. Pure; safe from any thread.

#include <cstdint>
#include <optional>

#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::desktop {

/// The binding to store after an import into workspace `tenant` that gave `outcome`, from the
/// binding the import was asked to keep. A binding whose home is "document" belongs to a report
/// file, which names its datasets itself, so its ids stay as given; any other takes the
/// outcome's dataset id, and the tenant as its workspace when it names none (0). With
/// `rows_kept` (the import was not of the columns only) `importedAt` becomes `now` and `rows` the
/// outcome's row count; otherwise both stay as given. Every other member passes through: a
/// refresh schedule holds only its settings, nothing derived from them.
[[nodiscard]] tabrix::core::DatasetBinding finalize_import_binding(tabrix::core::DatasetBinding binding,
                                                                   std::uint64_t tenant,
                                                                   const qvr::connect::ImportSummary& outcome,
                                                                   bool rows_kept,
                                                                   const tabrix::core::UtcDateTime& now);

/// Where the next incremental reload of a dataset bound by `binding` reads from after the import
/// that gave `outcome`: the outcome's `readStartedAt`, with its offset, when the binding's reload
/// rule is incremental and that text reads as an RFC 3339 date-time; none otherwise.
[[nodiscard]] std::optional<tabrix::core::OffsetDateTime> reload_since_of_import(
    const tabrix::core::DatasetBinding& binding, const qvr::connect::ImportSummary& outcome);

}  // namespace qvr::desktop
