// Reports created, moved, renamed and deleted, cut at every file operation: each report's
// documents and catalog entry read as a state of the line (a cut between the documents and the
// catalog shows the documents ahead, never the catalog), its version list reads, and the next
// report is created, after which every report's whole history reads back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>
#include <set>

#include "durability_support.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::engine::test {
namespace {

// The report every path prepares, left alone here: the new ones are numbered after it.
constexpr std::uint64_t kPreparedReport = 12;

// One report as "r{id} docs:{name|deleted|-} cat:{name in folder|deleted|-}".
std::expected<std::string, std::string> observe_report(CrashLibrary& library, const core::Catalog& catalog,
                                                       std::uint64_t report) {
  std::string docs = "-";
  auto pointer = library.run(read_report_pointer(library.store, kTenant, report));
  if (!pointer) return std::unexpected(fmt::format("report {}'s pointer fails: {}", report, pointer.error().to_string()));
  if (*pointer) {
    auto current = library.run(load_report_at_version(library.store, kTenant, report, (*pointer)->manifest));
    if (!current) return std::unexpected(fmt::format("report {}'s current version fails: {}", report, current.error().to_string()));
    docs = current->manifest.deleted ? "deleted" : current->manifest.name;
    auto versions = library.run(list_report_versions(library.store, kTenant, report, 1'000));
    if (!versions) return std::unexpected(fmt::format("report {}'s versions fail: {}", report, versions.error().to_string()));
  }
  std::string listed = "-";
  if (const auto entry = catalog.reports.find(report); entry != catalog.reports.end()) {
    if (entry->second.deleted) {
      listed = "deleted";
    } else {
      listed = entry->second.name + " in " +
               (entry->second.folder_id ? std::to_string(*entry->second.folder_id) : std::string("top"));
    }
    if (docs == "-") return std::unexpected(fmt::format("the catalog lists report {}, which has no documents", report));
  }
  return fmt::format("r{} docs:{} cat:{}", report, docs, listed);
}

std::expected<std::string, std::string> observe_reports(CrashLibrary& library) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog fails: " + catalog.error().to_string());
  std::string state;
  for (const std::uint64_t report : {kPreparedReport + 1, kPreparedReport + 2}) {
    auto one = observe_report(library, *catalog, report);
    if (!one) return one;
    state += (state.empty() ? "" : "; ") + *one;
  }
  return state;
}

// The user saves each live report once more, from its current version as a reader finds it, so
// that a version a cut left half written is built on, and then creates one.
std::string save_reports_and_create(CrashLibrary& library, const CrashLedger&) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return "the catalog fails: " + catalog.error().to_string();
  for (const auto& [report, entry] : catalog->reports) {
    if (entry.deleted || report == kPreparedReport) continue;
    auto current = library.run(load_current_report(library.store, kTenant, report));
    if (!current) continue;  // deleted in its documents, ahead of the catalog
    auto locked = library.run(acquire_report_lock(*library.engine, kTenant, report, kEditor, "Ana", "c1", false));
    if (!locked || !std::holds_alternative<LockAttempt::Acquired>(locked->outcome))
      return fmt::format("report {}'s edit lock is not taken", report);
    auto saved = library.run(save_report(*library.engine, kTenant, report, current->manifest.version, kEditor,
                                         std::nullopt, marked_definition(current->manifest.name, "saved again")));
    if (!saved) return fmt::format("report {} saved again fails: {}", report, saved.error().to_string());
  }
  auto created = library.run(save_report(*library.engine, kTenant, 0, 0, kEditor, kHomeFolder, marked_definition("U", "U")));
  return created ? std::string() : created.error().to_string();
}

// After the next write, every report's whole history reads: the prepared report's is its one
// version, each other live one's newest version is the one saved again, and the newest report
// listed is the one created, live and current.
std::string read_reports_back(CrashLibrary& library, const CrashLedger&, const std::string&) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return "the catalog fails: " + catalog.error().to_string();
  if (catalog->reports.empty()) return "the catalog lists no report";
  std::set<std::uint64_t> reports = {kPreparedReport, kPreparedReport + 1, kPreparedReport + 2};
  for (const auto& [id, entry] : catalog->reports) reports.insert(id);
  for (const std::uint64_t report : reports) {
    auto pointer = library.run(read_report_pointer(library.store, kTenant, report));
    if (!pointer) return pointer.error().to_string();
    if (!*pointer && !catalog->reports.contains(report)) continue;
    auto marks = read_report_history(library, report);
    if (!marks) return marks.error();
    if (report == kPreparedReport && *marks != std::vector<std::string>{"created"})
      return "the prepared report's history reads " + ::testing::PrintToString(*marks);
    const auto entry = catalog->reports.find(report);
    if (report == kPreparedReport || entry == catalog->reports.end() || entry->second.deleted || entry->second.name == "U")
      continue;
    if (auto current = library.run(load_current_report(library.store, kTenant, report));
        current && marks->front() != "saved again")
      return fmt::format("report {}'s newest version is not the one saved again", report);
  }
  const auto& [newest, entry] = *std::prev(catalog->reports.end());
  auto current = library.run(load_current_report(library.store, kTenant, newest));
  if (entry.deleted || entry.name != "U" || !current || mark_of(current->definition) != "U" ||
      entry.version != current->manifest.version)
    return fmt::format("the newest report {} is not the next one, current", newest);
  return {};
}

bool created(CrashLibrary& library, std::string_view name, std::uint64_t expected_id) {
  auto saved = library.run(save_report(*library.engine, kTenant, 0, 0, kEditor, kHomeFolder, marked_definition(name, name)));
  return saved && saved->manifest.report_id == expected_id;
}

TEST(DurabilityReports, CreateMoveRenameDelete) {
  constexpr std::uint64_t r13 = kPreparedReport + 1;
  constexpr std::uint64_t r14 = kPreparedReport + 2;
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "report-lifecycle",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_report(library, kPreparedReport)); },
      .prepared_state = "r13 docs:- cat:-; r14 docs:- cat:-",
      .steps =
          {
              {"create R", [](CrashLibrary& l) { return created(l, "R", r13); },
               "r13 docs:R cat:R in 4; r14 docs:- cat:-",
               {"r13 docs:R cat:-; r14 docs:- cat:-"}},
              {"move R to the top",
               [](CrashLibrary& l) { return l.run(move_report(*l.engine, kTenant, r13, std::nullopt)).has_value(); },
               "r13 docs:R cat:R in top; r14 docs:- cat:-"},
              {"rename R to S",
               [](CrashLibrary& l) { return l.run(rename_report(*l.engine, kTenant, r13, "S", kEditor)).has_value(); },
               "r13 docs:S cat:S in top; r14 docs:- cat:-",
               {"r13 docs:S cat:R in top; r14 docs:- cat:-"}},
              {"delete S",
               [](CrashLibrary& l) { return l.run(delete_report(*l.engine, kTenant, r13, kEditor)).has_value(); },
               "r13 docs:deleted cat:deleted; r14 docs:- cat:-",
               {"r13 docs:deleted cat:S in top; r14 docs:- cat:-"}},
              {"create T", [](CrashLibrary& l) { return created(l, "T", r14); },
               "r13 docs:deleted cat:deleted; r14 docs:T cat:T in 4",
               {"r13 docs:deleted cat:deleted; r14 docs:T cat:-"}},
          },
      .observe = observe_reports,
      .next_write = save_reports_and_create,
      .read_back = read_reports_back,
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
