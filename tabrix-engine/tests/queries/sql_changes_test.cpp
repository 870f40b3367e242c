#include "tabrix-engine/queries/sql_changes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commits/commit_fixture.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-query/script_error.hpp"
#include "tabrix-store/fault_injecting_store.hpp"

namespace tabrix::engine::test {
namespace {

using formula::FormulaValue;
using query::ChangeOutcome;
using query::RecordEdit;
using SqlAnswer = std::expected<ChangeOutcome, query::QueryError>;

RecordEdit sql_insert(std::string region, double amount) {
  return query::record_edit::Insert{{{"Region", FormulaValue::text(std::move(region))}, {"Amount", FormulaValue::number(amount)}}};
}
// Updates and deletes read in generation 2 unless told otherwise: the fixture's generation.
RecordEdit sql_update(std::uint64_t record, std::uint64_t version, std::string region, std::uint32_t generation = 2) {
  return query::record_edit::Update{{{"Region", FormulaValue::text(std::move(region))}}, record, version, generation};
}
RecordEdit sql_remove(std::uint64_t record, std::uint64_t version, std::uint32_t generation = 2) {
  return query::record_edit::Delete{record, version, generation};
}

struct SqlFixture : CommitFixture {
  SqlAnswer commit(std::vector<RecordEdit> changes, std::optional<std::string> prefix = std::nullopt,
                std::uint64_t dataset = kDataset) {
    return run(commit_sql_changes(engine, kTenant, dataset, std::move(changes), std::move(prefix), {{}, 42, false}));
  }
  /// The operation ids that left a receipt in generation 2, in byte order.
  std::vector<std::string> receipt_ids() {
    std::vector<std::string> out;
    for (const std::string& file : dataset_files())
      if (file.starts_with("gen2/receipts/")) out.push_back(file.substr(14, file.size() - 14 - 5));
    return out;
  }
};

TEST(SqlChanges, OperationsCarryEachChangeAsTheCommitPathReadsIt) {
  const std::vector<RecordEdit> changes = {
      query::record_edit::Insert{{{"Amount", FormulaValue::number(2.5)}, {"Region", FormulaValue::blank()},
                    {"Open", FormulaValue::boolean(true)}}},
      query::record_edit::Update{{{"Region", FormulaValue::text("West")}}, 4, 9, 2},
      sql_remove(5, 3),
  };
  const auto ops = sql_change_operations(changes, 7, std::nullopt, "t0k");
  ASSERT_EQ(ops.size(), 3U);
  // What every operation of the batch shares: its id, the dataset and the generation its records
  // were read in, which the insert takes too, so that the batch is refused whole.
  auto expected = [](std::string id) {
    core::Operation op;
    op.operation_id = std::move(id);
    op.dataset_id = 7;
    op.dataset_generation = 2;
    return op;
  };
  core::Operation want_insert = expected("workbench-t0k-0");
  want_insert.fields = core::json::Object{
      {"Amount", core::json::Value(2.5)}, {"Region", core::json::Value()}, {"Open", core::json::Value(true)}};
  EXPECT_EQ(ops[0], want_insert);
  EXPECT_EQ(ops[0].fields.begin()->name.view(), "Amount") << "fields keep the change's order";

  core::Operation want_update = expected("workbench-t0k-1");
  want_update.record_id = 4;
  want_update.edited_from_version = 9;
  want_update.fields = core::json::Object{{"Region", core::json::Value("West")}};
  EXPECT_EQ(ops[1], want_update);

  core::Operation want_delete = expected("workbench-t0k-2");
  want_delete.record_id = 5;
  want_delete.edited_from_version = 3;
  want_delete.delete_record = true;
  EXPECT_EQ(ops[2], want_delete);

  const auto named = sql_change_operations(changes, 7, std::string("P"), "t0k");
  std::vector<std::string> ids;
  for (const auto& op : named) ids.push_back(op.operation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"P", "P-1", "P-2"}));
  EXPECT_TRUE(sql_change_operations({}, 7, std::nullopt, "t0k").empty());
  // Inserts alone were planned on no read: they go to whatever generation is current.
  EXPECT_EQ(sql_change_operations(std::span(changes).first(1), 7, std::nullopt, "t0k").at(0).dataset_generation,
            std::nullopt);
}

TEST(SqlChanges, RejectedReceiptsAreCountedPerReasonInByteOrder) {
  auto receipt = [](core::ReceiptStatus status, std::optional<core::Rejection> rejection = std::nullopt) {
    core::Receipt r;
    r.status = status;
    r.rejection = std::move(rejection);
    return r;
  };
  using S = core::ReceiptStatus;
  const std::vector<core::Receipt> receipts = {
      receipt(S::Rejected, core::Rejection::unknown_field("Colour")), receipt(S::Applied),
      receipt(S::Rejected, core::Rejection::not_found()),             receipt(S::NoOp),
      receipt(S::Rejected),                                           receipt(S::Applied),
      receipt(S::Rejected, core::Rejection::unknown_field("Colour")), receipt(S::Rejected, core::Rejection::not_found()),
      receipt(S::Rejected, core::Rejection::unknown_field("Cost")),
  };
  const ChangeOutcome out = sql_commit_outcome(receipts, "P", 14);
  EXPECT_EQ(out.changed, 2U);
  EXPECT_EQ(out.unchanged, 1U);
  EXPECT_EQ(out.not_changed, (std::vector<std::pair<std::string, std::uint64_t>>{
                                 {"notFound", 2}, {"rejected", 1}, {"unknownField: Colour", 2}, {"unknownField: Cost", 1}}));
  EXPECT_EQ(out.commit, "P");
  EXPECT_EQ(out.version, 14U);
}

TEST(SqlChanges, AppliedChangesAreCountedAndTheVersionIsTheOneAfterTheCommit) {
  SqlFixture f;
  auto first = f.commit({sql_insert("North", 5), sql_insert("South", 7), sql_insert("East", 1)});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->changed, 3U);
  EXPECT_EQ(first->unchanged, 0U);
  EXPECT_TRUE(first->not_changed.empty());
  EXPECT_EQ(first->version, 12U);
  EXPECT_TRUE(std::regex_match(first->commit, std::regex("workbench-[0-9a-f]{32}"))) << first->commit;
  // Each change was committed under its own id, numbered from the batch's token.
  const std::string token = first->commit.substr(10);
  EXPECT_EQ(f.receipt_ids(), (std::vector<std::string>{"workbench-" + token + "-0", "workbench-" + token + "-1",
                                                       "workbench-" + token + "-2"}));

  // Record 1 at version 1: renamed; record 2 already South; record 3 deleted.
  auto second = f.commit({sql_update(1, 1, "West"), sql_update(2, 1, "South"), sql_remove(3, 1)}, "P");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->changed, 2U);
  EXPECT_EQ(second->unchanged, 1U);
  EXPECT_EQ(second->commit, "P");
  EXPECT_EQ(second->version, 13U);
  // The change that altered nothing (P-1) leaves no receipt behind.
  const auto ids = f.receipt_ids();
  for (const char* id : {"P", "P-2"})
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), id) != ids.end()) << id << " in " << testing::PrintToString(ids);
  EXPECT_EQ(f.stored_manifest(13).value().record_count, 2U);
  f.expect_store_check_ok();
}

TEST(SqlChanges, ARefusedChangeIsCountedWhileTheOthersApply) {
  SqlFixture f;
  const std::vector<RecordEdit> changes = {
      sql_insert("North", 5),
      query::record_edit::Insert{{{"Colour", FormulaValue::text("red")}}},
      query::record_edit::Insert{{{"Amount", FormulaValue::text("lots")}}},
      sql_remove(99, 1),
      query::record_edit::Insert{{{"Colour", FormulaValue::text("blue")}}},
  };
  auto out = f.commit(changes);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->changed, 1U);
  EXPECT_EQ(out->not_changed, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"invalidValue: Amount", 1}, {"notFound", 1}, {"unknownField: Colour", 2}}));
  EXPECT_EQ(out->version, 12U);
  EXPECT_EQ(f.stored_manifest(12).value().record_count, 1U);
}

TEST(SqlChanges, NoChangesMakeNoVersionAndAnswerTheCurrentOne) {
  SqlFixture f;
  auto out = f.commit({}, "empty");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->changed, 0U);
  EXPECT_EQ(out->unchanged, 0U);
  EXPECT_TRUE(out->not_changed.empty());
  EXPECT_EQ(out->commit, "empty");
  EXPECT_EQ(out->version, 11U);
  EXPECT_EQ(f.stored_pins().current, 11U);
}

// The changes were read in generation 2, which this engine's cached pins still show, while
// another writer has meanwhile published generation 3: the commit path, which reads the pins
// afresh, refuses every change, the insert beside them too, and the script is told to run again.
TEST(SqlChanges, ChangesCaughtByANewerGenerationAreRefusedAsABatch) {
  SqlFixture f;
  ASSERT_TRUE(f.run(current_manifest(*f.engine, SqlFixture::kTenant, SqlFixture::kDataset, std::nullopt)));
  core::DatasetManifest replaced = SqlFixture::manifest(12, 3);
  replaced.next_seq = 1;
  replaced.next_record_id = 1;
  f.put_manifest(SqlFixture::kTenant, SqlFixture::kDataset, replaced);
  f.put_pins(SqlFixture::kTenant, SqlFixture::kDataset, SqlFixture::pins(12, 13));

  auto out = f.commit({sql_insert("North", 5), sql_update(1, 1, "West")});
  ASSERT_FALSE(out) << "changed " << out->changed;
  EXPECT_EQ(out.error().number, query::kScriptSourceGone);
  EXPECT_EQ(f.stored_pins().current, 12U);
}

// A script read records 1 and 2 in generation 2; a replacing import then published generation 3,
// whose record ids start again from 1, so that record 1 there is another record. The batch is
// refused whole, naming the generation it was read in, and nothing of it lands.
TEST(SqlChanges, ABatchReadInAGenerationSinceReplacedIsRefusedAndCommitsNothing) {
  SqlFixture f;
  ASSERT_TRUE(f.commit({sql_insert("North", 5), sql_insert("South", 7)}));
  auto begun = f.run(import_into_dataset(*f.engine, SqlFixture::kTenant, SqlFixture::kDataset, "replace", 0));
  ASSERT_TRUE(begun && std::holds_alternative<PendingImport>(*begun));
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  for (const char* region : {"East", "West"}) {
    const core::json::Object row{{"Region", core::json::Value(region)}, {"Amount", core::json::Value(1)}};
    ASSERT_TRUE(f.run(write_import_chunks(*f.engine, pending, row, std::nullopt)));
  }
  auto imported = f.run(publish_import(*f.engine, std::move(pending)));
  ASSERT_TRUE(imported) << imported.error().to_string();
  const std::vector<std::string> files = f.dataset_files();

  auto out = f.commit({sql_update(1, 1, "Changed"), sql_remove(2, 1)}, "late");
  ASSERT_FALSE(out) << "changed " << out->changed;
  EXPECT_EQ(out.error(), query::ScriptError::make("The dataset changed while the batch ran (dataset 7 generation 2 "
                                                  "is no longer current). Run it again",
                                                  query::kScriptSourceGone));
  EXPECT_EQ(f.stored_pins().current, imported->manifest_version);
  EXPECT_EQ(f.dataset_files(), files);
}

// Another writer commits after the change gave the lease back and before it was answered, when
// the pins the change's engine cached have run out: the change reports the version its own commit
// made, never the other writer's.
TEST(SqlChanges, AChangeReportsTheVersionItsOwnCommitMade) {
  SqlFixture f;
  f.faults->add_hook(store::HookPoint{"given back", "*/datasets/7/lease", store::HookPoint::When::After,
                                      store::HookPoint::Action::Block, 1});
  std::optional<SqlAnswer> out;
  std::thread changer([&] { out = f.commit({sql_insert("North", 5)}); });
  ReleaseHookOnExit release{*f.faults, "given back", changer};
  ASSERT_TRUE(f.faults->wait_for_hook("given back", std::chrono::seconds(20)));

  auto other = std::make_shared<Engine>(folder_document_store(f.folder.path()).value(), EngineSettings{}, f.clock);
  asio::io_context io;
  auto theirs = run_on(io, commit_dataset(other, SqlFixture::kTenant, SqlFixture::kDataset,
                                          {SqlFixture::insert("theirs", "South")}, std::nullopt, 9, false));
  ASSERT_TRUE(theirs) << theirs.error().to_string();
  f.clock->advance(std::chrono::seconds(2));
  f.faults->release_hook("given back");
  changer.join();

  ASSERT_TRUE(out && *out) << (out ? out->error().message : "no answer");
  EXPECT_EQ((*out)->changed, 1U);
  EXPECT_EQ((*out)->version, 12U);
  EXPECT_EQ(f.stored_pins().current, 13U);
}

TEST(SqlChanges, AFailureBeforeTheCommitIsTheQueryErrorAndCommitsNothing) {
  SqlFixture f;
  auto missing = f.commit({sql_insert("North", 5)}, std::nullopt, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, query::kScriptRefused);
  EXPECT_TRUE(missing.error().message.starts_with("not found: ")) << missing.error().message;
  EXPECT_EQ(missing.error().start, 0U);

  // The schema is gone, so the commit itself fails: its error reaches the script, nothing lands.
  f.schema.deleted = true;
  f.put_schema(CommitFixture::kTenant, f.schema);
  auto refused = f.commit({sql_insert("North", 5)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), query::ScriptError::make("not found: dataset 7", query::kScriptRefused));
  EXPECT_EQ(f.stored_pins().current, 11U);
}

// A dry run is decided as its commit would be, refusals, no-ops and repeats of stored receipts
// included, and leaves every file as it was; the same changes committed afterwards count the same.
TEST(SqlChanges, ADryRunCountsWhatTheCommitWouldAndWritesNothing) {
  SqlFixture f;
  ASSERT_TRUE(f.commit({sql_insert("North", 5), sql_insert("South", 7)}, "seed"));
  const std::vector<std::string> files = f.dataset_files();
  const std::vector<RecordEdit> changes = {sql_update(1, 1, "West"), sql_update(2, 1, "South"), sql_remove(9, 1),
                                           query::record_edit::Insert{{{"Colour", FormulaValue::text("red")}}}};
  auto dry = f.run(commit_sql_changes(f.engine, SqlFixture::kTenant, SqlFixture::kDataset, changes, "try",
                                      {{}, 42, false, std::nullopt, true}));
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_EQ(f.dataset_files(), files);
  EXPECT_EQ(f.stored_pins().current, 12U);
  EXPECT_EQ(dry->version, 12U) << "the version the changes were decided against";

  auto real = f.commit(changes, "try");
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(real->version, 13U);
  for (const ChangeOutcome* out : {&*dry, &*real}) {
    EXPECT_EQ(out->changed, 1U);
    EXPECT_EQ(out->unchanged, 1U);
    EXPECT_EQ(out->not_changed, (std::vector<std::pair<std::string, std::uint64_t>>{{"notFound", 1},
                                                                                   {"unknownField: Colour", 1}}));
    EXPECT_EQ(out->commit, "try");
  }
  // Sent again under the same ids, the stored receipts answer for the applied change, in a dry
  // run as in a commit: nothing more would change.
  auto again = f.run(commit_sql_changes(f.engine, SqlFixture::kTenant, SqlFixture::kDataset, changes, "try",
                                        {{}, 42, false, std::nullopt, true}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->version, 13U);
  EXPECT_EQ(f.stored_pins().current, 13U);
}

}  // namespace
}  // namespace tabrix::engine::test
