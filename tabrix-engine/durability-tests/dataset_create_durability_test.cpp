// Dataset creations and a rename cut at every file operation: the catalog reads; every dataset it
// lists for an acknowledged creation opens (its schema and its current version read); each
// acknowledged creation and the rename are there once under their names; and the creation or
// rename the cut took, sent again as a client would, is taken, after which every dataset listed
// opens: nothing listed answers "not found" for good, nor keeps its name from a new creation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dataset_durability.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"

namespace tabrix::engine::test {
// Apart from the other paths' names: the durability programs are built in batches of one unit.
namespace create_durability {
namespace {

// The dataset the prepared folder holds.
const std::string kPrepared = "Prepared";

core::DatasetInput dataset_input(std::string name) {
  core::DatasetInput input;
  input.name = std::move(name);
  input.folder = "Sales";
  input.fields = {{std::string(kMarkField), core::FieldType::Text}, {"Amount", core::FieldType::Number}};
  return input;
}

// The names the drive creates, in order; then it renames the first.
const std::vector<std::string> kCreated = {"Orders", "Stock"};
constexpr std::string_view kRenamed = "Orders 2026";

std::string create_change(const std::string& name) { return "create " + name; }
const std::string kRename = "rename Orders";

std::expected<std::uint64_t, std::string> create(CrashLibrary& library, const std::string& name) {
  auto created = library.run(create_dataset(*library.engine, kTenant, 0, kEditor, dataset_input(name)));
  if (!created) return std::unexpected(created.error().to_string());
  return created->dataset_id;
}

void drive_creations(CrashLibrary& library, CrashLedger& ledger) {
  std::uint64_t first = 0;
  for (const std::string& name : kCreated) {
    ledger.attempt(create_change(name));
    auto created = create(library, name);
    if (!created) return;
    if (first == 0) first = *created;
    ledger.acknowledge(create_change(name));
  }
  ledger.attempt(kRename);
  if (library.run(create_dataset(*library.engine, kTenant, first, kEditor, dataset_input(std::string(kRenamed)))))
    ledger.acknowledge(kRename);
}

// Whether the dataset opens as a reader would open it; what fails when it does not.
std::string opens(CrashLibrary& library, std::uint64_t dataset) {
  auto schema = library.run(load_dataset_schema(*library.engine, kTenant, dataset));
  if (!schema) return schema.error().to_string();
  auto current = library.run(read_current_state(*library.engine, kTenant, dataset));
  if (!current) return current.error().to_string();
  return {};
}

// The catalog read, each live entry with whether its dataset opens (what fails when it does not).
std::expected<std::vector<std::pair<core::DatasetSummary, std::string>>, std::string> listed(CrashLibrary& library) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog does not read: " + catalog.error().to_string());
  std::vector<std::pair<core::DatasetSummary, std::string>> out;
  for (const auto& [id, summary] : catalog->datasets)
    if (!summary.deleted) out.emplace_back(summary, opens(library, id));
  return out;
}

std::string change_of(const core::DatasetSummary& summary) {
  return summary.name == kRenamed ? kRename : create_change(summary.name);
}

void check_creations(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  auto entries = listed(library);
  if (!entries) return findings.torn(entries.error());
  bool prepared = false;
  for (const auto& [summary, failed] : *entries) {
    if (summary.name == kPrepared) {
      prepared = true;
      if (!failed.empty()) findings.torn("the prepared dataset does not open: " + failed);
      continue;
    }
    // A creation cut after its catalog entry is listed without opening until it is sent again,
    // which finishes it; an acknowledged one opens.
    if (!failed.empty()) {
      if (ledger.was_acknowledged(change_of(summary)))
        findings.torn(fmt::format("dataset {} '{}' is listed and does not open: {}", summary.dataset_id, summary.name, failed));
      continue;
    }
    if (summary.name == kRenamed) findings.saw(create_change(kCreated[0]));
    findings.saw(change_of(summary));
  }
  if (!prepared) findings.lost("the prepared dataset's entry");
}

// The name the client sends again: of the creation or rename whose answer the cut took, or of a
// new creation.
std::string name_sent_again(const CrashLedger& ledger) {
  if (ledger.was_attempted(kRename) && !ledger.was_acknowledged(kRename)) return std::string(kRenamed);
  for (const std::string& created : kCreated)
    if (ledger.was_attempted(create_change(created)) && !ledger.was_acknowledged(create_change(created))) return created;
  return "Returns";
}

std::string create_next(CrashLibrary& library, const CrashLedger& ledger) {
  const std::string name = name_sent_again(ledger);
  std::uint64_t dataset = 0;
  if (name == kRenamed) {
    auto before = listed(library);
    if (!before) return before.error();
    for (const auto& [summary, failed] : *before)
      if (summary.name == kCreated[0] || summary.name == kRenamed) dataset = summary.dataset_id;
  }
  // Sent again after the restart, later than the lease that a creation under way stays within.
  library.clock->advance(library.engine->settings().lease_ttl);
  auto sent = library.run(create_dataset(*library.engine, kTenant, dataset, kEditor, dataset_input(name)));
  // A creation cut after its last document was whole: the name is rightly taken, by a dataset that
  // opens.
  const bool taken = !sent && sent.error().to_string().find("there is already a dataset named") != std::string::npos;
  if (!sent && !taken) return fmt::format("'{}' sent again fails: {}", name, sent.error().to_string());
  return {};
}

// After the creation or rename sent again, with fresh objects: every dataset listed opens, the
// prepared one among them, and the name sent is listed once.
std::string read_creations_back(CrashLibrary& library, const CrashLedger& ledger) {
  const std::string name = name_sent_again(ledger);
  auto entries = listed(library);
  if (!entries) return entries.error();
  std::size_t named = 0;
  bool prepared = false;
  for (const auto& [summary, failed] : *entries) {
    if (!failed.empty()) return fmt::format("dataset {} '{}' is listed and does not open: {}", summary.dataset_id, summary.name, failed);
    if (summary.name == name) ++named;
    if (summary.name == kPrepared) prepared = true;
  }
  if (named != 1) return fmt::format("'{}' is listed {} times", name, named);
  if (!prepared) return "the prepared dataset is not listed";
  return {};
}

void prepare_creations(CrashLibrary& library) {
  auto created = create(library, kPrepared);
  ASSERT_TRUE(created) << created.error();
}

TEST(DurabilityDatasets, CreationsAndRenames) {
  expect_durable(CrashPath{
      .name = "dataset-create",
      .prepare = prepare_creations,
      .drive = drive_creations,
      .check = check_creations,
      .next_write = create_next,
      .read_back = read_creations_back,
  });
}

}  // namespace
}  // namespace create_durability
}  // namespace tabrix::engine::test
