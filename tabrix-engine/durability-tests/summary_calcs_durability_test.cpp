// The catalog's summary calculations created, replaced and deleted, cut at every file operation:
// every calculation the catalog lists has its document, and together they read as a state of the
// line (a replacement cut between its document and the catalog shows the document ahead); the
// next calculation is saved, and reads back with every other.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"

namespace tabrix::engine::test {
namespace {

// Describes the stored calculations as one line of text: the ids come from the catalog, the
// documents are loaded for exactly those ids, and both are printed together. A failed read or a
// count mismatch becomes the error instead of a state.
std::expected<std::string, std::string> observe_calcs(CrashLibrary& library) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog fails: " + catalog.error().to_string());
  std::vector<std::uint64_t> ids;
  for (const auto& [id, ref] : catalog->summary_calcs) ids.push_back(id);
  auto docs = library.run(list_summary_calcs(library.store, kTenant, ids));
  if (!docs) return std::unexpected("the calculations fail: " + docs.error().to_string());
  if (docs->size() != ids.size()) return std::unexpected("the catalog lists a calculation without its document");
  std::string state = "calcs";
  // The catalog's name and the document's name are printed side by side, so a replacement cut
  // between its two writes shows up as "1 listed Total stored Rows".
  for (const core::SummaryCalcSummary& doc : *docs) {
    state += fmt::format(" {} listed {} stored {} = {},", doc.summary_calc_id,
                         catalog->summary_calcs.at(doc.summary_calc_id).name, doc.name, doc.formula);
  }
  // With no calculations the text is "calcs -", which must stay equal to the test's
  // `prepared_state`.
  return ids.empty() ? state + " -" : state;
}

// Id 0 asks for a new calculation, any other id replaces that one; the error itself is dropped and
// only success is reported.
bool saved(CrashLibrary& library, std::uint64_t id, std::string name, std::string formula) {
  SummaryCalcInput input;
  input.name = std::move(name);
  input.formula = std::move(formula);
  input.primary_dataset_id = kSalesDataset;
  input.dataset_ids = {kSalesDataset};
  return library.run(save_summary_calc(*library.engine, kTenant, id, std::move(input), kEditor)).has_value();
}

// The steps build on each other's ids: Total becomes 1, is replaced as Rows under 1, Twice becomes
// 2, and deleting 1 leaves only 2. Reordering them changes the expected texts.
TEST(DurabilitySummaryCalcs, CreateReplaceDelete) {
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "summary-calcs",
      .prepare = create_sales,
      .prepared_state = "calcs -",
      .steps =
          {
              {"save Total", [](CrashLibrary& l) { return saved(l, 0, "Total", "count()"); },
               "calcs 1 listed Total stored Total = count(),"},
              {"replace Total", [](CrashLibrary& l) { return saved(l, 1, "Rows", "count() + 0"); },
               "calcs 1 listed Rows stored Rows = count() + 0,",
               {"calcs 1 listed Total stored Rows = count() + 0,"}},
              {"save Twice", [](CrashLibrary& l) { return saved(l, 0, "Twice", "count() * 2"); },
               "calcs 1 listed Rows stored Rows = count() + 0, 2 listed Twice stored Twice = count() * 2,"},
              {"delete Rows",
               [](CrashLibrary& l) { return l.run(delete_summary_calc(*l.engine, kTenant, 1)).has_value(); },
               "calcs 2 listed Twice stored Twice = count() * 2,"},
          },
      .observe = observe_calcs,
      .next_write = [](CrashLibrary& library, const CrashLedger&) -> std::string {
        // An empty string means the write succeeded.
        return saved(library, 0, "Next", "count() - 1") ? std::string() : "the next calculation fails";
      },
      .read_back = [](CrashLibrary&, const CrashLedger&, const std::string& state) -> std::string {
        // Only this part is searched for, without the id, because the id and the other
        // calculations depend on where the cut fell. The closing comma marks the formula's end.
        if (state.find("listed Next stored Next = count() - 1,") == std::string::npos)
          return "the next calculation does not read back: " + state;
        return {};
      },
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
