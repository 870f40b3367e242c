/*
 * Exercises the checks that decide whether a write action may run: which dataset a statement
 * writes, how its name is found in a catalog, whether the author may still write there, and what a
 * dataset then reports as editable. Checks that need no stored state get text, catalogs or replay
 * indexes built by hand; the others run in a RouteWorld filled through a Seed. Refusals come back
 * as text, so the tests compare exact wording. A test that alters the catalog or a replay file
 * behind the server's back drops the matching cache before its next call.
 */
#include "access/caches.hpp"
#include "writeback/action_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "writeback/replay_seed.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api::test {
namespace action_checks_test {

// The last test spells this number out in the path u7/replays/30.json, so the two must change
// together.
constexpr std::uint64_t kWorkspace = 7;

/// User `user` at `role` in the workspace; without `member`, with no membership at all.
core::Principal person_as(std::uint64_t user, core::AccountRole role, bool member = true) {
  core::Principal principal;
  principal.user_id = user;
  // Without membership the role argument has no effect, because the list simply stays empty.
  if (member) principal.memberships = {member_of(kWorkspace, role)};
  return principal;
}

// Each action made here carries the same id. A test that puts several actions into one schema must
// give them different ids, since required parameters and disabled reasons are reported by action
// id.
core::WriteAction qvql_action(std::string text, std::uint64_t author = 1) {
  core::WriteAction action;
  action.action_id = "0123456789abcdef0123456789abcdef";
  action.name = "Fix";
  action.target = core::QvqlTarget{std::move(text)};
  action.author_user_id = author;
  return action;
}

core::WriteAction replay_action(std::uint64_t replay, std::uint64_t author = 1) {
  core::WriteAction action = qvql_action("", author);
  // Only the target is replaced; id, name and author stay those of qvql_action, whose empty text
  // is thrown away here.
  action.target = core::ReplayTarget{replay, std::nullopt, "R"};
  return action;
}

// An action whose target is a table object and not a dataset, so resolving it yields an empty list
// without an error, and no dataset permission applies to it.
core::WriteAction table_action(std::uint64_t author = 1) {
  core::WriteAction action = qvql_action("", author);
  action.target = core::TableTarget{5, std::nullopt, core::TargetObject{"orders", "table"}};
  return action;
}

/// A binding of `parameter` to the row's new value of `field`.
core::Binding new_value(std::string parameter, std::string field) {
  core::Binding binding;
  binding.parameter = std::move(parameter);
  binding.source = core::BindingValueSource::New;
  binding.field = std::move(field);
  return binding;
}

/// Edits the dataset's schema as stored.
void edit_schema(RouteWorld& world, std::uint64_t dataset, engine::SchemaEdit edit) {
  // The fatal assertion below needs a function that returns void, which is why a failed edit is
  // reported here and not handed back.
  auto done = world.run(engine::update_dataset_schema(*world.state.engine, kWorkspace, dataset, std::move(edit)));
  ASSERT_TRUE(done) << done.error().to_string();
}

// Folds both results into one string so that a table of cases can compare them: the reason on
// refusal, otherwise one entry per dataset, such as "3:Sales;". An empty string therefore means
// success with nothing written.
std::string verdict_text(const std::expected<std::vector<WrittenDataset>, std::string>& found) {
  if (!found) return found.error();
  std::string out;
  for (const WrittenDataset& d : found.value()) out += std::to_string(d.dataset_id) + ":" + d.display_name + ";";
  return out;
}

}  // namespace action_checks_test

using namespace action_checks_test;

// A target must be a single INSERT, UPDATE or DELETE on a dataset. Reading another dataset is
// allowed, as the INSERT that selects from Costs shows, while a # table is refused although the
// statement itself parses.
TEST(ParseQvqlTarget, OneWriteOfOneDatasetOrTheReason) {
  struct Case {
    std::string text;
    std::string want;  // "insert Fin.Sales" or the reason
  };
  const std::vector<Case> cases = {
      {"UPDATE Sales SET qty = 1 WHERE id = 2", "update Sales"},
      {"INSERT INTO Fin.Sales (id, qty) VALUES (1, 2)", "insert Fin.Sales"},
      {"INSERT INTO [Sales] (id) SELECT id FROM Costs", "insert Sales"},
      {"DELETE FROM Sales WHERE id = 1", "delete Sales"},
      {"", "an qvql target is exactly one INSERT, UPDATE or DELETE statement"},
      {"UPDATE Sales SET qty = 1; UPDATE Costs SET qty = 1",
       "an qvql target is exactly one INSERT, UPDATE or DELETE statement"},
      {"SELECT id FROM Sales", "an qvql target is one INSERT, UPDATE or DELETE statement"},
      {"INSERT INTO #t (id) VALUES (1)", "an qvql target writes exactly one dataset"},
  };
  for (const Case& c : cases) {
    auto target = parse_qvql_target(c.text);
    // Success is shown as the operation word and the name as referenced, with brackets dropped:
    // [Sales] gives "insert Sales".
    const std::string got =
        target ? std::string(core::write_operation_word(target->operation)) + " " + reference_display_name(target->reference)
               : target.error();
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The expected message is taken from the parser at run time, so a new wording there does not
  // break this test. The parse must be seen to fail first, because only a failed result holds an
  // error.
  const std::string broken = "UPDATE Sales SET";
  auto parsed = query::parse_script_text(broken);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parse_qvql_target(broken).error(), parsed.error().message) << "the parser's own message";
}

// The order of the steps matters: the catalog grows during the test, and the same lookup changes
// its answer. Sales without a folder finds nothing while its namesakes 1 and 2 both sit in
// folders, and finds 6 once that one is added outside any folder.
TEST(FindDatasetByName, FolderNarrowsAndOneOutsideAnyFolderWins) {
  core::Catalog catalog;
  auto add = [&](std::uint64_t id, std::string name, std::optional<std::string> folder, bool deleted = false) {
    core::DatasetSummary s;
    s.dataset_id = id;
    s.name = std::move(name);
    s.folder = std::move(folder);
    s.deleted = deleted;
    // The catalog is keyed by dataset id, so reusing an id would replace the earlier entry instead
    // of adding a namesake.
    catalog.datasets.insert_or_assign(id, s);
  };
  add(1, "Sales", "A");
  add(2, "sales", "B");
  add(3, "Costs", "X");
  add(4, "Costs", std::nullopt, true);
  add(5, "\xc3\x84rger", std::nullopt);
  auto found = [&](std::optional<std::string> folder, std::string name) -> std::uint64_t {
    const core::DatasetSummary* s = find_dataset_by_name(catalog, folder, name);
    // Ids start at 1 in this test, which leaves 0 free to mean that no dataset was found.
    return s == nullptr ? 0 : s->dataset_id;
  };
  EXPECT_EQ(found(std::nullopt, "SALES"), 0u) << "two namesakes, both in folders";
  EXPECT_EQ(found("a", "Sales"), 1u);
  EXPECT_EQ(found("B", "SALES"), 2u);
  EXPECT_EQ(found("C", "Sales"), 0u);
  // Entry 4 lies outside any folder and would win over 3 if deleted entries took part.
  EXPECT_EQ(found(std::nullopt, "costs"), 3u) << "the deleted one does not count: the only namesake";
  EXPECT_EQ(found(std::nullopt, "\xc3\xa4rger"), 0u) << "only ASCII case is ignored";
  add(6, "SALES", std::nullopt);
  EXPECT_EQ(found(std::nullopt, "Sales"), 6u) << "outside any folder wins";
  EXPECT_EQ(found("A", "Sales"), 1u) << "a qualifier never matches one outside a folder";
  add(7, "Lone", "Z");
  EXPECT_EQ(found("z", "lone"), 7u);
  EXPECT_EQ(found(std::nullopt, "Lone"), 7u) << "the only namesake, in a folder";
}

// Covers the way from an action to the datasets it writes, including the name lookup and the test
// that the rows are stored and not produced by a query or data source. The seeds below differ in
// just the property their case needs.
TEST(ResolveActionDatasets, TheDatasetsAnActionWritesOrWhyNot) {
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t sales = seed.dataset("Sales", {"id:number", "qty:number"});
  const std::uint64_t fed = seed.dataset("Fed", {"id:number"});
  const std::uint64_t asked = seed.dataset("Asked", {"id:number"});
  const std::uint64_t local = seed.dataset("Local", {"id:number"});
  // A gateway connection as source makes Fed unwritable, whereas Local below, with a local
  // connection, stays writable. So having a source is not by itself a reason for refusal.
  edit_schema(world, fed, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
    s.binding.source = core::QuerySource{core::GatewayConnection{3, false}, {}, std::nullopt};
    return {};
  });
  edit_schema(world, local, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
    s.binding.source = core::QuerySource{core::LocalConnection{"c1", std::nullopt}, {}, std::nullopt};
    return {};
  });
  // Query text alone is enough to make Asked unwritable, even with its binding left as seeded.
  edit_schema(world, asked, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
    s.query_definition.emplace().text = "SELECT 1 AS id";
    return {};
  });
  const std::uint64_t gone = seed.dataset("Gone", {"id:number"});
  seed.delete_dataset(gone);
  // Two datasets named Twin, each moved into a folder, and Lone alone in one.
  auto move_into = [&](std::uint64_t dataset, std::string folder) {
    // Changes the folder straight in the stored catalog; the id must already be there, because the
    // result of find is used without a test.
    seed.catalog([&](core::Catalog& c) { c.datasets.find(dataset)->second.folder = folder; });
  };
  const std::uint64_t twin_a = seed.dataset("Twin", {"id:number"});
  move_into(twin_a, "A");
  const std::uint64_t twin_b = seed.dataset("twin", {"id:number"});
  move_into(twin_b, "B");
  const std::uint64_t lone = seed.dataset("Lone", {"id:number"});
  move_into(lone, "Z");
  // The folders were changed underneath the access layer, so its cached catalog has to go or the
  // lookups below could still see the datasets without folders.
  world.state.access->forget_catalog(kWorkspace);

  const std::string s = std::to_string(sales);
  struct Case {
    core::WriteAction action;
    std::string want;
  };
  std::vector<Case> cases;
  // The verdict repeats the name as the statement spells it, "sales", and not the stored "Sales".
  // The same holds for b.TWIN below.
  cases.push_back({qvql_action("UPDATE sales SET qty = 1"), s + ":sales;"});
  cases.push_back({qvql_action("UPDATE Local SET id = 1"), std::to_string(local) + ":Local;"});
  cases.push_back({table_action(), ""});
  cases.push_back({qvql_action("UPDATE Gone SET id = 1"), "it writes Gone, which no longer exists"});
  cases.push_back({qvql_action("DELETE FROM Fin.Sales"), "it writes Fin.Sales, which no longer exists"});
  cases.push_back({qvql_action("UPDATE Fed SET id = 1"), "it writes Fed, whose rows come from a query or a data source"});
  cases.push_back({qvql_action("UPDATE Asked SET id = 1"), "it writes Asked, whose rows come from a query or a data source"});
  cases.push_back({qvql_action("INSERT INTO #t (id) VALUES (1)"), "an qvql target writes exactly one dataset"});
  // No replay query is seeded in this test, so any id would give this reason.
  cases.push_back({replay_action(40), "the replay query it runs no longer exists"});
  // Two namesakes in folders A and B leave the bare name undecided, and that is reported in the
  // same words as a missing dataset. Qualifying it with b settles on twin_b.
  cases.push_back({qvql_action("UPDATE Twin SET id = 1"), "it writes Twin, which no longer exists"});
  cases.push_back({qvql_action("UPDATE b.TWIN SET id = 1"), std::to_string(twin_b) + ":b.TWIN;"});
  cases.push_back({qvql_action("UPDATE Lone SET id = 1"), std::to_string(lone) + ":Lone;"});
  for (const Case& c : cases) {
    auto found = world.run(resolve_action_datasets(world.state, kWorkspace, c.action));
    EXPECT_EQ(verdict_text(found), c.want) << c.want;
  }
}

// The verdict follows the principal passed in and not the author id stored in the action: user 1
// passes as an editor although both actions name author 2. Being an editor is not enough either,
// since user 2 in that role still lacks permission on Sales.
TEST(CheckActionAuthor, TheAuthorMustStillEditEveryDatasetItWrites) {
  RouteWorld world;
  Seed seed(world);
  seed.dataset("Sales", {"id:number", "qty:number"});
  const core::WriteAction action = qvql_action("UPDATE Sales SET qty = 1", 2);
  const core::WriteAction table = table_action(2);
  struct Case {
    core::Principal principal;
    // Points at the two actions declared above, which outlive the cases.
    const core::WriteAction* action;
    std::string want;
  };
  const std::vector<Case> cases = {
      {person_as(1, core::AccountRole::Editor), &action, ""},
      {person_as(1, core::AccountRole::Admin), &action, ""},
      {person_as(1, core::AccountRole::Viewer), &action, "its author is no longer an editor in this workspace"},
      {person_as(1, core::AccountRole::Guest), &action, "its author is no longer an editor in this workspace"},
      {person_as(1, core::AccountRole::Editor, false), &action, "its author is no longer an editor in this workspace"},
      {person_as(2, core::AccountRole::Editor), &action, "its author no longer has edit permission on Sales"},
      {person_as(2, core::AccountRole::Viewer), &table, ""},
  };
  for (const Case& c : cases) {
    auto verdict = world.run(check_action_author(world.state, c.principal, kWorkspace, *c.action));
    EXPECT_EQ(verdict ? std::string() : verdict.error(), c.want) << c.principal.user_id << " " << c.want;
  }
  const core::WriteAction missing = qvql_action("UPDATE Nope SET qty = 1", 2);
  // A viewer would be refused for the role as well, so this call shows which of two valid reasons
  // is reported. The table action passed for a viewer because it writes no dataset.
  const core::Principal viewer = person_as(1, core::AccountRole::Viewer);
  auto verdict = world.run(check_action_author(world.state, viewer, kWorkspace, missing));
  EXPECT_EQ(verdict.error(), "it writes Nope, which no longer exists") << "the datasets are judged first";
}

// A is level 1, B 2, C 3 and D 4. From D, the calls to A and E would be level 5, where the walk
// stops; this also ends the cycle from D back to A. Targets are kept in the order first met, once
// per name ignoring case, so T1 and t1 give one entry.
TEST(CollectReplayTargets, FollowsCallsFourLevelsDownEachReferenceOnce) {
  auto doc = [](std::uint64_t id, std::string name, std::string text, std::optional<std::string> folder = {}) {
    core::ReplayQueryDoc d;
    d.replay_query_id = id;
    d.name = std::move(name);
    d.folder = std::move(folder);
    d.text = std::move(text);
    return d;
  };
  ReplayQueryIndex index;
  auto put = [&](core::ReplayQueryDoc d) { index.insert_or_assign(d.replay_query_id, std::move(d)); };
  put(doc(1, "A", "CREATE REPLAY A AS BEGIN UPDATE T1 SET x = 1; EXEC B; UPDATE T1 SET x = 2; UPDATE t1 SET x = 3 END"));
  // The EXEC that feeds an INSERT is followed like a call standing alone, which is how C is
  // reached.
  put(doc(2, "B", "CREATE REPLAY B AS BEGIN INSERT INTO F.T2 (x) EXEC C END"));
  // Ops.D matches the folder stored as "ops", and a call to an unknown query is passed over
  // without an error.
  put(doc(3, "C", "CREATE REPLAY C AS BEGIN EXEC Ops.D; EXEC Missing END"));
  put(doc(4, "D", "CREATE REPLAY D AS BEGIN DELETE FROM T4; EXEC A; EXEC E END", "ops"));
  put(doc(5, "E", "this is not QVQL at all"));
  // This text parses but does not create a replay query, which is reported as damage. Text the
  // parser rejects, as in E, gives the parser's own message instead.
  put(doc(6, "Broken", "SELECT 1"));
  put(doc(7, "Empty", ""));
  put(doc(8, "Calls broken", "CREATE REPLAY [Calls broken] AS EXEC Broken"));

  std::vector<query::DatasetRef> written;
  ASSERT_TRUE(collect_replay_targets(index, index.at(1), 1, written));
  std::vector<std::string> shown;
  for (const query::DatasetRef& r : written) shown.push_back(reference_display_name(r));
  EXPECT_EQ(shown, (std::vector<std::string>{"T1", "F.T2", "T4"}))
      << "E, five levels down, is never parsed; A called again from D adds nothing new";

  // Results are appended to the caller's vector, so it is emptied before being used again.
  written.clear();
  EXPECT_EQ(collect_replay_targets(index, index.at(6), 1, written).error(), "replay query [Broken] is damaged");
  EXPECT_EQ(collect_replay_targets(index, index.at(7), 1, written).error(), "replay query [Empty] is damaged");
  EXPECT_EQ(collect_replay_targets(index, index.at(8), 1, written).error(), "replay query [Broken] is damaged")
      << "a called query's reason is the caller's";
  auto parsed = query::parse_script_text(index.at(5).text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(collect_replay_targets(index, index.at(5), 1, written).error(), parsed.error().message);
  // The same query failed at depth 1 above. Success here shows that the depth limit is tested
  // before the text is looked at.
  EXPECT_TRUE(collect_replay_targets(index, index.at(5), 5, written)) << "depth 5 looks at nothing";
}

// Parameter names lose their @ and are lower-cased beyond ASCII too, unlike dataset names in a
// catalog lookup. @Note has a default and is left out, so "amount" and the third name remain.
TEST(RequiredParamsByAction, ParametersWithoutDefaultOfKnownReplayActions) {
  ReplayQueryIndex index;
  core::ReplayQueryDoc doc;
  doc.replay_query_id = 3;
  doc.params = {{"@Amount", "NUMBER", std::nullopt}, {"@Note", "TEXT", "'x'"}, {"@\xc3\x84nderung", "TEXT", std::nullopt}};
  index.insert_or_assign(3, doc);
  core::DatasetSchema schema;
  schema.writeback.emplace();
  core::WriteAction known = replay_action(3);
  // Replay query 4 is not in the index, so this action gets no entry at all rather than an empty
  // set. The qvql action has none either, hence the single entry expected below.
  core::WriteAction unknown = replay_action(4);
  unknown.action_id = "ffffffffffffffffffffffffffffffff";
  core::WriteAction qvql = qvql_action("UPDATE T SET x = 1");
  qvql.action_id = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  schema.writeback->actions = {known, unknown, qvql};
  const RequiredParams required = required_params_by_action(index, schema);
  ASSERT_EQ(required.size(), 1u);
  EXPECT_EQ(required.at(known.action_id), (std::set<std::string>{"amount", "\xc3\xa4nderung"}));
}

TEST(CheckWriteActions, EditabilityCountsOnlyRunnableActionsAndGuestsLoseArgumentDefaults) {
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t sales = seed.dataset("Sales", {"id:number", "qty:number", "note:text"});
  // @note has a default, so the insert below lists the field note as accepted but requires only id
  // and qty.
  seed_replay_query(world, kWorkspace, 30, "Add", "CREATE REPLAY Add @id NUMBER, @qty NUMBER, @note TEXT = 'x' AS INSERT INTO Sales (id, qty, note) VALUES (@id, @qty, @note)",
                    true, std::nullopt,
                    {{"@id", "NUMBER", std::nullopt}, {"@qty", "NUMBER", std::nullopt}, {"@note", "TEXT", "'x'"}});
  core::WriteAction add = replay_action(30);
  add.name = "Add";
  add.operation = core::WriteOperation::Insert;
  add.bindings = {new_value("@id", "id"), new_value("@qty", "qty"), new_value("@note", "note")};
  // Nothing named Gone exists in this world, so the action cannot run. It therefore leaves
  // "update" null and appears among the reasons under its id.
  core::WriteAction fix = qvql_action("UPDATE Gone SET qty = 1");
  fix.action_id = "11111111111111111111111111111111";
  fix.name = "Fix";
  fix.keys = {"id"};
  fix.bindings = {new_value("@qty", "qty")};
  core::DatasetSchema schema;
  schema.dataset_id = sales;
  schema.name = "Sales";
  schema.fields = {{0, "id", core::FieldType::Number}, {1, "qty", core::FieldType::Number}, {2, "note", core::FieldType::Text}};
  schema.writeback.emplace();
  schema.writeback->key_fields = {"id"};
  schema.writeback->actions = {add, fix};
  schema.binding.source = core::QuerySource{core::LocalConnection{"c1", std::nullopt}, {}, std::nullopt};
  auto& replay = schema.query_definition.emplace().replay.emplace();
  // Holds the default "North" that a member may see and a guest may not; it is the only default
  // the schema text is searched for.
  replay.args.push_back({core::ReplayArgKind::Input, "@region", "TEXT", "North", std::nullopt, false});

  const core::Principal editor = person_as(1, core::AccountRole::Editor);
  auto checked = world.run(check_write_actions(world.state, editor, kWorkspace, sales, schema, true));
  ASSERT_TRUE(checked) << checked.error().body_text();
  EXPECT_EQ(core::json::to_compact(core::json::write_json_value(checked->editability)),
            R"({"direct":false,"keyFields":["id"],"update":null,"insert":{"fields":["id","qty","note"],"required":["id","qty"]},"delete":false,"reasons":["authorDisabled:11111111111111111111111111111111"]})");
  const std::string shown = core::json::to_compact(checked->schema);
  EXPECT_NE(shown.find(R"("default":"North")"), std::string::npos) << "a member sees the default";

  const core::Principal guest = person_as(1, core::AccountRole::Guest);
  // The last argument is false here, and the reasons shrink to "mode" alone: the disabled action
  // is no longer listed.
  auto as_guest = world.run(check_write_actions(world.state, guest, kWorkspace, sales, schema, false));
  ASSERT_TRUE(as_guest);
  EXPECT_EQ(core::json::to_compact(as_guest->schema).find(R"("default")"), std::string::npos) << "a guest does not";
  EXPECT_EQ(as_guest->editability.reasons, (std::vector<std::string>{"mode"}));

  core::DatasetSchema plain;
  plain.dataset_id = sales;
  plain.name = "Sales";
  auto bare = world.run(check_write_actions(world.state, editor, kWorkspace, sales, plain, true));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->schema, core::json::write_json_value(plain)) << "no write-back settings: the schema unmarked";

  // The temporary stream closes at the end of this statement, so the damaged text is on disk
  // before the next call reads it.
  std::ofstream(world.folder.path() / "u7/replays/30.json") << "{ not json";
  // The replay queries were already loaded by the calls above; without this the check could go on
  // using the intact copy.
  world.state.access->forget_workspace_caches(kWorkspace);
  auto failed = world.run(check_write_actions(world.state, editor, kWorkspace, sales, plain, true));
  ASSERT_FALSE(failed) << "an unreadable replay query fails the whole check, even without replay actions";
  EXPECT_EQ(failed.error().status, 500) << failed.error().body_text();
}

}  // namespace tabrix::api::test
