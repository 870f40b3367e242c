#pragma once
// The summary of a dataset's binding (where its rows come from) that the workspace's catalog keeps
// for each dataset, so that access checks need not open the dataset's settings.

namespace tabrix::core {

/// Members are declared in the order of the stored document; the binding's mode, source and
/// gateway stand before `allow_public_reports` when they join it.
struct BindingSummary {
  /// Whether reports on the dataset may be opened through public links.
  bool allow_public_reports = true;
  friend bool operator==(const BindingSummary&, const BindingSummary&) = default;
};

}  // namespace tabrix::core
