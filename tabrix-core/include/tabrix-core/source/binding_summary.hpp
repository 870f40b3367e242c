#pragma once
// The summary of a dataset's binding (where its rows come from) that the workspace's catalog keeps
// for each dataset, so that access checks need not open the dataset's settings.
//
// JSON form: {"mode":"kept","source":"query"}, keys in declaration order; `source` only when there
// is one (null reads as none), `gateway` only when true, `allowPublicReports` only when false.
// `mode` is required; absent `gateway` reads false and absent `allowPublicReports` true. Words are
// read as "word" or {"word":null}.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "tabrix-core/source/dataset_ref.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

struct DatasetBinding;

/// The kind of a binding source alone: "query", "dataset", "replay", "qvql", "spreadsheet", in
/// the order of BindingSource's variants.
enum class BindingSourceKind : std::uint8_t { Query, Dataset, Replay, Qvql, Spreadsheet };

struct BindingSummary {
  BindingMode mode = BindingMode::Kept;
  std::optional<BindingSourceKind> source;  ///< none: the dataset has no source
  bool gateway = false;                     ///< the source is reached through a gateway data source
  /// Whether reports on the dataset may be opened through public links.
  bool allow_public_reports = true;
  friend bool operator==(const BindingSummary&, const BindingSummary&) = default;
};

/// What the catalog shows of `binding`: its mode and source kind; `gateway` only for a query
/// source through a gateway data source, and then that data source's `allowPublicReports`
/// (otherwise public reports are allowed, since nothing of the gateway's stands in their way).
[[nodiscard]] BindingSummary summarize_binding(const DatasetBinding& binding);

const json::EnumForm& json_form(std::type_identity<BindingSourceKind>);
const json::RecordForm& json_form(std::type_identity<BindingSummary>);

}  // namespace tabrix::core
