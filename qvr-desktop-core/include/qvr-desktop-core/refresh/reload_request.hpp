#pragma once
// What a refresh read asks the import to do with the rows a dataset already keeps. Pure; safe
// from any thread.

#include "tabrix-core/dataset/schema.hpp"
#include "qvr-connect/desktop/library_records.hpp"

namespace qvr::desktop {

/// The reload request of a refresh read of the dataset `schema` describes: its `datasetId` with a
/// copy of its binding's reload rule, whatever the rule's kind; the plain replace when
/// `reload_everything` is set (the rule is then not looked at) or the binding keeps no rule. Never
/// only the columns.
[[nodiscard]] qvr::connect::import_target::Existing reload_request_for_read(const tabrix::core::DatasetSchema& schema,
                                                                            bool reload_everything);

}  // namespace qvr::desktop
