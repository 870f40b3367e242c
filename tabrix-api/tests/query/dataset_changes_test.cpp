// Dataset changes of Workbench scripts over the real engine: each statement's edits commit one new
// version that the run reads from then on; who may change what (the key fields above all); the
// commit rate's token; the storage limit; the labels of a write-back run.
//
// Each test has a library of its own (tenant 5): "Orders" (ID, Qty), whose write-back key field
// is "id" and whose query editor is the person of the tests, with the rows A, B and C.
#include "query/dataset_changes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "query/dataset_reads.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-query/select/run/scan.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::api::dataset_changes_test {
namespace {

namespace asio = boost::asio;
using core::AccountRole;
using core::json::Object;
using core::json::Value;
using formula::FormulaValue;
using query::ScriptError;
namespace edit = query::record_edit;

constexpr std::uint64_t kTenant = 5;
// SetUp names this user as the one query editor of Orders, so a principal with another id is
// turned away even with the Editor role.
constexpr std::uint64_t kUser = 7;

// Without a role the principal gets no membership at all, while `tenants` is filled separately.
// That makes two distinct cases possible: no standing in the workspace (both empty) and a guest
// (the workspace in `tenants` but no membership).
core::Principal person(std::optional<AccountRole> role, std::vector<std::uint64_t> tenants = {}) {
  core::Principal p;
  p.user_id = kUser;
  if (role) {
    core::Membership m;
    m.tenant_id = kTenant;
    m.role = *role;
    p.memberships = {m};
  }
  p.tenants = std::move(tenants);
  return p;
}

/// A row of the read: ID, Qty, then the record's id and version.
struct OrderRow {
  // The text of the ID field, such as "A". The store's own number for the record is `record`.
  std::string id;
  double qty = 0;
  std::uint64_t record = 0;
  std::uint64_t version = 0;
  // Updates and deletes name a record by id, version and generation together, so a row read here
  // carries all that an edit needs.
  std::uint32_t generation = 0;
  friend bool operator==(const OrderRow&, const OrderRow&) = default;
};

class DatasetChanges : public ::testing::Test, public engine::test::StoreFixture {
 protected:
  // The order matters: the dataset must exist before its schema can be edited, and the rows are
  // written into a pending import that is published last. Tests rely on the records coming back in
  // the order written, so index 0 is A, 1 is B and 2 is C.
  void SetUp() override {
    core::DatasetInput input;
    input.name = "Orders";
    input.fields = {{"ID", core::FieldType::Text}, {"Qty", core::FieldType::Number}};
    auto made = run(engine::create_dataset(*engine, kTenant, 0, kUser, std::move(input)));
    ASSERT_TRUE(made) << made.error().to_string();
    orders = made->dataset_id;
    auto edited = run(engine::update_dataset_schema(
        *engine, kTenant, orders, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          s.query_editors = {kUser};
          // The key is spelled "id" while the field is "ID". The key field tests therefore also
          // cover matching names without regard to case.
          s.writeback = core::WritebackSettings{{"id"}, {}};
          return {};
        }));
    ASSERT_TRUE(edited) << edited.error().to_string();
    auto begun = run(engine::import_into_dataset(*engine, kTenant, orders, "fixture", kUser));
    ASSERT_TRUE(begun) << begun.error().to_string();
    // An import can begin with another outcome than a pending one, and std::get throws on that. A
    // fresh dataset with a new import is expected to give the pending alternative.
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    for (const char* id : {"A", "B", "C"}) {
      auto added = run(engine::write_import_chunks(*engine, pending, Object{{"ID", Value(id)}, {"Qty", Value(1.0)}},
                                                   std::nullopt));
      ASSERT_TRUE(added) << added.error().to_string();
    }
    ASSERT_TRUE(run(engine::publish_import(*engine, std::move(pending))));
  }

  // A run of `principal` against the fixture's engine. Its `may_read` lets any dataset by, so a
  // refusal seen in a test comes from the rules for changes and not from read access.
  RunCaller caller(core::Principal principal) {
    RunCaller c;
    c.engine = engine;
    c.workspace_id = kTenant;
    c.scope = engine::ReadScope::for_request();
    // The scope's reader takes a copy here, before the next line moves the principal away.
    // Swapping the two would hand the scope a moved-from principal.
    c.scope.reader->set_once(std::make_shared<const core::Principal>(principal));
    c.principal = std::move(principal);
    c.may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
      co_return std::expected<void, ScriptError>{};
    };
    return c;
  }

  // Without a storage limit the commit is not held to one. The callbacks capture the fixture, so
  // they use its state at the time of the call.
  DataChangeServices services(std::optional<std::uint64_t> storage_limit = std::nullopt) {
    DataChangeServices s{limits, storage_limit, nullptr, nullptr};
    s.item_access = [this](std::uint64_t) -> asio::awaitable<std::expected<ItemAccess, ScriptError>> {
      // Read when the change asks for it, so a test sets `row_access` before calling `change` and
      // need not build the services itself.
      co_return row_access;
    };
    s.forget_dataset_lists = [this](std::uint64_t workspace, std::uint64_t dataset) {
      forgotten.emplace_back(workspace, dataset);
    };
    return s;
  }

  // Calls on one fixture behave like successive statements of one run: they share `tables`,
  // `versions` and `log`, so versions move on and notes add up from call to call.
  std::expected<query::ChangeOutcome, ScriptError> change(const RunCaller& who, std::vector<query::RecordEdit> edits,
                                                          std::optional<std::uint64_t> storage_limit = std::nullopt) {
    const DataChangeServices with = services(storage_limit);
    return run(change_dataset(who, tables, versions, log, with, orders, std::move(edits)));
  }

  /// The rows of Orders at the run's version, in record order.
  std::vector<OrderRow> read(RunVersions& at) {
    auto builder = std::make_shared<query::ScanRowBuilder>();
    builder->needed = {0, 1};
    // Two stored columns at positions 0 and 1, then record id, version and generation at 2, 3 and
    // 4, which makes five cells a row. The casts below depend on this layout.
    builder->width = 5;
    builder->id_position = 2;
    builder->version_position = 3;
    builder->generation_position = 4;
    query::DatasetReadRequest request;
    request.stored_columns = {"ID", "Qty"};
    request.row_builder = builder;
    request.with_identity = true;
    // Reads as the owner with all rows, whatever `row_access` holds, so a test can also check rows
    // that the changing caller may not touch.
    const RunCaller reader = caller(person(AccountRole::Owner));
    const core::RowFilter all = core::AllRows{};
    auto got = run(read_dataset_rows(reader, at, all, orders, request));
    // EXPECT rather than ASSERT, because a function that returns a value can't use ASSERT. A
    // failed read is reported and gives an empty list, so callers check the size before indexing
    // where it matters.
    EXPECT_TRUE(got) << got.error().message;
    std::vector<OrderRow> rows;
    if (!got) return rows;
    for (const query::Row& row : got->rows) {
      const double qty = std::holds_alternative<double>(row[1].v) ? row[1].as_number() : 0;  // blank: 0
      rows.push_back(OrderRow{row[0].as_text(), qty, static_cast<std::uint64_t>(row[2].as_number()),
                              static_cast<std::uint64_t>(row[3].as_number()),
                              static_cast<std::uint32_t>(row[4].as_number())});
    }
    return rows;
  }

  // Asks the engine for the newest manifest instead of `versions`, so it shows what was really
  // committed and leaves the run's own record of versions untouched. A failure is reported and
  // answers 0.
  std::uint64_t current_version() {
    auto manifest = run(engine::current_manifest(*engine, kTenant, orders, std::nullopt));
    EXPECT_TRUE(manifest);
    return manifest ? manifest->version : 0;
  }

  std::shared_ptr<qvr::platform::ManualClock> wall =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  // Built from `store` and `wall`, so `wall` must stay declared above it: members are initialized
  // in declaration order. The same holds for `ticks` and `limits` below.
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, wall);
  // The limiter has a clock of its own, so a test can let commit tokens come back without moving
  // the engine's time.
  std::shared_ptr<qvr::platform::ManualClock> ticks = std::make_shared<qvr::platform::ManualClock>();
  Limits limits{ServerSettings{}, ticks};
  std::uint64_t orders = 0;
  // Left at its default it limits no row; only a test about row access replaces it.
  ItemAccess row_access;
  // The workspace and dataset of each call to `forget_dataset_lists`, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forgotten;
  DatasetTableCache tables;
  RunVersions versions;
  ChangeLog log;
};

TEST_F(DatasetChanges, EachStatementCommitsOneVersionThatTheRunReadsNext) {
  const RunCaller owner = caller(person(AccountRole::Owner));
  const std::vector<OrderRow> before = read(versions);
  ASSERT_EQ(before.size(), 3u);
  // The optional is filled by the read above, which records the version it read. Dereferencing it
  // before a first read would be undefined.
  const std::uint64_t start = *versions.version_of(orders);

  auto inserted = change(owner, {edit::Insert{{{"ID", FormulaValue::text("D")}, {"Qty", FormulaValue::number(4)}}}});
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changed, 1u);
  EXPECT_EQ(inserted->version, start + 1);
  // The commit moves the run's version forward too; otherwise the next read would still give the
  // three rows from before the insert.
  EXPECT_EQ(versions.version_of(orders), start + 1);
  EXPECT_EQ(read(versions).size(), 4u);

  const OrderRow b = before[1];
  // B's version from the first read still fits, because the insert between them added another
  // record and left B alone.
  auto updated = change(owner, {edit::Update{{{"Qty", FormulaValue::number(9)}}, b.record, b.version, b.generation}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->changed, 1u);
  EXPECT_EQ(updated->version, start + 2);
  std::vector<OrderRow> now = read(versions);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[1].qty, 9);

  // The dataset has moved on by two versions, but neither statement touched A, so the identity
  // read at the start still names it.
  auto deleted = change(owner, {edit::Delete{before[0].record, before[0].version, before[0].generation}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->version, start + 3);
  now = read(versions);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].id, "B");
  EXPECT_EQ(now.back().id, "D");
  EXPECT_EQ(current_version(), start + 3) << "one version per statement";

  const std::vector<ChangeNote> notes = log.notes();
  ASSERT_EQ(notes.size(), 3u);
  for (const ChangeNote& note : notes) {
    EXPECT_EQ(note.dataset, orders);
    EXPECT_TRUE(note.outcome.commit.starts_with("workbench-")) << note.outcome.commit;
    // "workbench-" has 10 characters, so the whole label has 42.
    EXPECT_EQ(note.outcome.commit.size(), std::string("workbench-").size() + 32);
  }
  EXPECT_NE(notes[0].outcome.commit, notes[1].outcome.commit);
  EXPECT_EQ(versions.versions().at(orders), start + 3);
  // Three equal entries, one for each committed statement, made with the count constructor.
  EXPECT_EQ(forgotten, (std::vector<std::pair<std::uint64_t, std::uint64_t>>(3, {kTenant, orders})));
}

TEST_F(DatasetChanges, OnlyAdminsAndOwnersSetKeyFields) {
  const std::vector<OrderRow> rows = read(versions);
  const OrderRow c = rows[2];
  struct Case {
    const char* what;
    core::Principal principal;
    const char* field;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"an editor setting the key field", person(AccountRole::Editor), "ID", "ID is a key field"},
      {"a manager, whatever the case", person(AccountRole::Manager), "iD", "iD is a key field"},
      {"the workspace only in tenants counts as a guest", person(std::nullopt, {kTenant}), "ID", "ID is a key field"},
      {"an editor setting another field", person(AccountRole::Editor), "Qty", std::nullopt},
      {"an admin", person(AccountRole::Admin), "ID", std::nullopt},
      {"the owner", person(AccountRole::Owner), "ID", std::nullopt},
  };
  for (const Case& k : cases) {
    // Doubles as the source of a new value below: each accepted case raises the version, so at
    // version 3 the key would be set to "C3" and in the next accepted case to "C4".
    const std::uint64_t version = current_version();
    RunVersions fresh;
    // Read again for each case, as an accepted update gives the record a new version and the one
    // in `c` would be out of date. Updates keep the record order, so index 2 remains C.
    const OrderRow now = read(fresh)[2];
    const bool qty = std::string(k.field) == "Qty";
    const FormulaValue value = qty ? FormulaValue::number(static_cast<double>(version))
                                   : FormulaValue::text(fmt::format("C{}", version));
    std::vector<query::EditField> fields = {{k.field, value}};
    // With Qty in front, a check that looked at just the first field of an update would miss the
    // key field and let the edit through.
    if (!qty) fields.insert(fields.begin(), {"Qty", FormulaValue::number(2)});  // the key field second
    auto changed =
        change(caller(k.principal), {edit::Update{std::move(fields), now.record, now.version, now.generation}});
    if (k.refusal) {
      ASSERT_FALSE(changed) << k.what;
      // The refusal repeats the field name as the statement spelled it, hence "iD" for the
      // manager's case.
      EXPECT_EQ(changed.error(), ScriptError::make(*k.refusal, query::kScriptAskRefused)) << k.what;
      EXPECT_EQ(current_version(), version) << k.what << ": nothing was written";
    } else {
      ASSERT_TRUE(changed) << k.what << ": " << changed.error().message;
      EXPECT_EQ(changed->changed, 1u) << k.what;
    }
  }
  EXPECT_EQ(read(versions)[2].record, c.record);

  // Inserts are not looked at.
  auto inserted =
      change(caller(person(AccountRole::Editor)), {edit::Insert{{{"ID", FormulaValue::text("E")}, {"Qty", FormulaValue::number(1)}}}});
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changed, 1u);
}

TEST_F(DatasetChanges, RefusalsComeInOrderAndWriteNothing) {
  RunCaller asking = caller(person(AccountRole::Owner));
  // The asker is an owner and the scope lists this very dataset, so the refusal can come neither
  // from the role nor from a dataset outside the scope.
  asking.ask = core::AskScope{1, kTenant, {{orders, {"id"}}}, true, std::nullopt};
  core::Principal link = person(AccountRole::Admin);
  // The membership still says Admin, yet the expected answer is the viewers' one: coming through a
  // public link outweighs the role.
  link.link = core::LinkScope{kTenant, 1, std::nullopt, std::nullopt};
  core::Principal not_an_editor = person(AccountRole::Editor);
  not_an_editor.user_id = kUser + 1;
  struct Case {
    const char* what;
    RunCaller who;
    std::uint64_t dataset;
    ScriptError refusal;
  };
  const std::vector<Case> cases = {
      {"an Ask", asking, orders, ScriptError::make("Ask doesn't allow this: changing data", query::kScriptAskRefused)},
      {"a viewer", caller(person(AccountRole::Viewer, {kTenant})), orders,
       ScriptError::make("Viewers can't use the Query Workbench for changing data", query::kScriptAskRefused)},
      {"a public link", caller(link), orders,
       ScriptError::make("Viewers can't use the Query Workbench for changing data", query::kScriptAskRefused)},
      {"no standing in the workspace", caller(person(std::nullopt)), orders,
       ScriptError::make("Viewers can't use the Query Workbench for changing data", query::kScriptAskRefused)},
      {"an editor who is no query editor", caller(not_an_editor), orders,
       ScriptError::make("You can't change Orders from the Query Workbench", query::kScriptAskRefused)},
      {"a dataset that does not exist", caller(person(AccountRole::Owner)), 999,
       ScriptError::make("not found: dataset 999", query::kScriptRefused)},
  };
  const std::uint64_t version = current_version();
  for (const Case& c : cases) {
    const DataChangeServices with = services();
    std::vector<query::RecordEdit> edits = {edit::Insert{{{"ID", FormulaValue::text("X")}}}};
    // Calls `change_dataset` directly instead of `change`, which is tied to Orders, because one
    // case names a dataset that doesn't exist.
    auto refused = run(change_dataset(c.who, tables, versions, log, with, c.dataset, std::move(edits)));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.refusal) << c.what;
  }
  EXPECT_EQ(current_version(), version);
  EXPECT_EQ(log.size(), 0u);
  // A refused statement must not even record a version for the run. `current_version` does not go
  // through `versions`, so calling it above doesn't disturb this.
  EXPECT_TRUE(versions.versions().empty());
  EXPECT_TRUE(forgotten.empty());
  // None of the refused took a commit token: the whole burst is still there.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limits.take_commit_token(kTenant)) << i;
}

TEST_F(DatasetChanges, TheFortyFirstCommitOfTheBurstIsRefused) {
  const RunCaller owner = caller(person(AccountRole::Owner));
  // Takes 39 of the 40 tokens straight from the limiter, so a single real commit reaches the end
  // of the burst.
  for (int i = 0; i < 39; ++i) ASSERT_TRUE(limits.take_commit_token(kTenant));
  const auto insert = [] { return std::vector<query::RecordEdit>{edit::Insert{{{"ID", FormulaValue::text("N")}}}}; };
  ASSERT_TRUE(change(owner, insert())) << "the fortieth";
  const std::uint64_t version = current_version();
  auto refused = change(owner, insert());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ScriptError::make("commit rate exceeded for this tenant", query::kScriptAskRefused));
  EXPECT_EQ(current_version(), version);
  // The fortieth commit alone is noted; the refused one leaves nothing in the log.
  EXPECT_EQ(log.size(), 1u);
  // Twenty tokens a second: two are back after 100 ms.
  ticks->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(change(owner, insert()));
}

TEST_F(DatasetChanges, AWorkspaceAboveItsStorageLimitMayStillDelete) {
  const RunCaller owner = caller(person(AccountRole::Owner));
  auto catalog = run(engine::load_catalog(*engine, kTenant));
  ASSERT_TRUE(catalog);
  const std::uint64_t used = engine::workspace_stored_bytes(*catalog);
  ASSERT_GT(used, 0u);
  const std::vector<OrderRow> rows = read(versions);

  // A limit of one byte less than what is stored puts the workspace just above it, so an insert is
  // refused before anything is written.
  auto over = change(owner, {edit::Insert{{{"ID", FormulaValue::text("X")}}}}, used - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ScriptError::make(storage_limit_error(false, used, used - 1).message, query::kScriptRefused));
  // One update is enough to lose the exemption for deletes, and the whole statement is refused.
  // Row A stays with its old version, which lets the delete below use the same identity.
  auto updating = change(owner, {edit::Delete{rows[0].record, rows[0].version, rows[0].generation}, edit::Update{{{"Qty", FormulaValue::number(3)}}, rows[1].record, rows[1].version, rows[1].generation}}, used - 1);
  ASSERT_FALSE(updating) << "an update among the deletes is checked";

  auto deleted = change(owner, {edit::Delete{rows[0].record, rows[0].version, rows[0].generation}}, used - 1);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->changed, 1u);

  // At the limit a change passes the check, and the commit publishes under the limit: the engine
  // refuses a version that takes the workspace past it and a tenth.
  auto after_delete = run(engine::load_catalog(*engine, kTenant));
  ASSERT_TRUE(after_delete);
  // Measured again after the delete and used as the limit itself, so usage is equal to the limit
  // and not above it.
  const std::uint64_t at = engine::workspace_stored_bytes(*after_delete);
  std::vector<query::RecordEdit> many;
  // Two hundred rows, to grow the stored bytes by more than the tenth that the engine allows over
  // the limit.
  for (int i = 0; i < 200; ++i)
    many.push_back(edit::Insert{{{"ID", FormulaValue::text(fmt::format("row {} of many", i))}}});
  const std::uint64_t version = current_version();
  auto grown = change(owner, std::move(many), at);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().number, query::kScriptRefused);
  EXPECT_TRUE(grown.error().message.starts_with("This would take the workspace's storage above")) << grown.error().message;
  EXPECT_EQ(current_version(), version);
  auto unlimited = change(owner, {edit::Insert{{{"ID", FormulaValue::text("Y")}}}});
  ASSERT_TRUE(unlimited) << unlimited.error().message;
}

TEST_F(DatasetChanges, ACommitAppliesTheCallersRowAccess) {
  const std::vector<OrderRow> rows = read(versions);
  // Allows rows whose ID is "A" and nothing else.
  row_access = ItemAccess{core::ValueRules{{core::ValueRule{{"ID", {"A"}}}}}};
  auto changed = change(caller(person(AccountRole::Editor)),
                        {edit::Update{{{"Qty", FormulaValue::number(5)}}, rows[0].record, rows[0].version,
                                      rows[0].generation},
                         edit::Update{{{"Qty", FormulaValue::number(5)}}, rows[1].record, rows[1].version,
                                      rows[1].generation}});
  // An edit outside the caller's rows doesn't fail the statement: A's update is committed and B's
  // is reported in `not_changed`.
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->changed, 1u);
  ASSERT_EQ(changed->not_changed.size(), 1u) << "the row B is outside the caller's rows";
  EXPECT_EQ(changed->not_changed[0].second, 1u);
  const std::vector<OrderRow> now = read(versions);
  EXPECT_EQ(now[0].qty, 5);
  // Still the 1 that SetUp imported.
  EXPECT_EQ(now[1].qty, 1);
}

TEST_F(DatasetChanges, AWriteBackRunLabelsItsChangesInOrder) {
  RunCaller viewer = caller(person(AccountRole::Viewer));
  // The label is what lets this viewer change data; a viewer without one is refused in the test of
  // refusals above.
  viewer.writeback_label = "wb-9";
  const auto insert = [] { return std::vector<query::RecordEdit>{edit::Insert{{{"ID", FormulaValue::text("W")}}}}; };
  std::vector<std::string> commits;
  for (int i = 0; i < 3; ++i) {
    auto changed = change(viewer, insert());
    ASSERT_TRUE(changed) << changed.error().message;
    commits.push_back(changed->commit);
  }
  // The first commit carries the bare label, and later ones add the number of commits the run made
  // before them, so the third ends in "-w2".
  EXPECT_EQ(commits, (std::vector<std::string>{"wb-9", "wb-9-w1", "wb-9-w2"}));
  // A viewer is still held to the key fields.
  const OrderRow a = read(versions)[0];
  auto refused = change(viewer, {edit::Update{{{"id", FormulaValue::text("Z")}}, a.record, a.version, a.generation}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "id is a key field");
}

}  // namespace
}  // namespace tabrix::api::dataset_changes_test
