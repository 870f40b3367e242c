// The binding stored after an import and the next incremental reload's start: which ids a binding
// takes by its home, what a columns-only import leaves, what passes through, and which reload
// rules and start texts give a start.
#include "qvr-desktop-core/refresh/import_binding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qvr::desktop {
namespace {

namespace core = tabrix::core;

// value() throws on a text that does not parse, so a mistyped literal fails the test instead of
// giving a wrong time.
core::UtcDateTime import_binding_at(const char* text) { return core::parse_rfc3339_utc(text).value(); }

// The read starts at 05:06:07+01:00, which is 04:06:07 UTC, two seconds before the import time
// used below, so a mix-up of the two times would show.
connect::ImportSummary import_binding_outcome() {
  connect::ImportSummary outcome;
  outcome.dataset_id = 41;
  outcome.rows = 1234;
  outcome.read_started_at = "2026-03-04T05:06:07+01:00";
  return outcome;
}

TEST(ImportBinding, TheStoredBindingTakesTheImportsIdsByItsHomeAndItsCountsOnlyWithRows) {
  // The fields that should pass through are given values of their own, so one that gets lost or
  // reset shows in the comparison.
  core::DatasetBinding given;
  given.mode = core::BindingMode::Kept;
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  given.source = source;
  given.refresh_on_open = true;
  given.refresh_schedule = core::RefreshSchedule{core::refresh::Daily{"07:30"}};
  given.reload = core::IncrementalRule{};
  given.published_to = core::PublishedTo{3, 4, 5};
  const core::UtcDateTime earlier = import_binding_at("2025-01-01T00:00:00Z");
  const core::UtcDateTime now = import_binding_at("2026-03-04T04:06:09Z");

  // A local or web binding takes the import's dataset id 41, even for columns only, and the
  // fallback workspace 7 when its own is 0; the web case keeps its 12. A document binding keeps
  // both ids as they are, zeros included.
  struct Case {
    const char* label;
    core::BindingHome home;
    std::uint64_t workspace, dataset;
    bool rows_kept;
    std::uint64_t want_workspace, want_dataset;
  } cases[] = {
      {"local, no workspace", core::BindingHome::Local, 0, 0, true, 7, 41},
      {"web, its own workspace", core::BindingHome::Web, 12, 9, true, 12, 41},
      {"local, columns only", core::BindingHome::Local, 0, 9, false, 7, 41},
      {"document", core::BindingHome::Document, 0, 9, true, 0, 9},
      {"document, columns only", core::BindingHome::Document, 5, 0, false, 5, 0},
  };
  for (const Case& c : cases) {
    core::DatasetBinding binding = given;
    binding.home = c.home;
    binding.workspace_id = c.workspace;
    binding.dataset_id = c.dataset;
    binding.imported_at = earlier;
    binding.rows = 3;
    // The expectation starts as a copy of the input, so a change to a field not set below makes
    // the comparison fail.
    core::DatasetBinding want = binding;
    want.workspace_id = c.want_workspace;
    want.dataset_id = c.want_dataset;
    // Without kept rows the earlier import time and the count 3 must stay, though the import
    // itself reports 1234 rows.
    if (c.rows_kept) {
      want.imported_at = now;
      want.rows = 1234;
    }
    EXPECT_EQ(finalize_import_binding(binding, 7, import_binding_outcome(), c.rows_kept, now), want) << c.label;
  }
}

// The start keeps the offset it was written with: 05:06:07+01:00 becomes 04:06:07 UTC with 3600
// seconds, and "Z" gives 0. A time without an offset and an empty text give no start, and the
// replace and snapshot rules give none even when the text is readable.
TEST(ImportBinding, OnlyAnIncrementalRuleWithAReadableStartGivesTheNextReloadsStart) {
  struct Case {
    core::ReloadRule rule;
    const char* started;
    std::optional<core::OffsetDateTime> want;
  } cases[] = {
      {core::IncrementalRule{}, "2026-03-04T05:06:07+01:00",
       core::OffsetDateTime::from_utc(import_binding_at("2026-03-04T04:06:07Z"), 3600)},
      {core::IncrementalRule{}, "2026-03-04T05:06:07Z",
       core::OffsetDateTime::from_utc(import_binding_at("2026-03-04T05:06:07Z"), 0)},
      {core::IncrementalRule{}, "2026-03-04T05:06:07", std::nullopt},
      {core::IncrementalRule{}, "", std::nullopt},
      {core::ReplaceRule{}, "2026-03-04T05:06:07+01:00", std::nullopt},
      {core::SnapshotOptions{}, "2026-03-04T05:06:07+01:00", std::nullopt},
  };
  for (const Case& c : cases) {
    core::DatasetBinding binding;
    binding.reload = c.rule;
    connect::ImportSummary outcome = import_binding_outcome();
    outcome.read_started_at = c.started;
    // The rule's index is printed as well, because several cases share the same start text.
    EXPECT_EQ(reload_since_of_import(binding, outcome), c.want) << c.started << " " << c.rule.index();
  }
}

}  // namespace
}  // namespace qvr::desktop
