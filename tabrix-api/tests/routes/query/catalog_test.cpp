// The query catalog over the real engine's library (query/host_library.hpp), as an admin, an
// editor, a viewer with row access and report grants, and Ask tokens: which datasets, columns,
// calculated fields, summaries and connections each sees, the write rights, a query dataset's
// definition, the row counts (a filtered count made once and then taken from the cache) and the
// saved and replay queries. The route itself, mounted in the application, is driven over its
// HTTP layer at the end.
#include "routes/query/catalog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/app_test_support.hpp"
#include "query/host_library.hpp"
#include "query/library_state.hpp"
#include "routes/api_routes_world.hpp"
#include "routes/query/checks.hpp"
#include "state/row_count_cache.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::query_catalog_test {
namespace {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
using core::AccountRole;
using core::json::Array;
using core::json::Object;
using core::json::Value;

// These three ids have to differ from one another and from kUser, whom admin() stands for here and
// who owns the query dataset and the replay query. If two of them met, an ownership case such as
// "editor" against "editor who owns it" would no longer tell the callers apart.
constexpr std::uint64_t kViewer = 8;   // reads sales, Costs and the query dataset; two rows of sales
constexpr std::uint64_t kEditor = 9;   // edits the same datasets; a query editor of Costs
constexpr std::uint64_t kOther = 11;   // owns saved queries
constexpr std::uint64_t kReport = 900;
constexpr std::uint64_t kGhost = 777;  // in the catalog, but the engine has no such dataset

class QueryCatalog : public HostLibraryTest {
 protected:
  // Adds to one library that the tests of this suite share, so a test may read it but must not
  // change it: the expected names, counts and ids below are those of this set-up. The base class's
  // set-up runs first because lib() is used straight after it. A failed ASSERT leaves this
  // function early, with the later steps not done.
  static void SetUpTestSuite() {
    HostLibraryTest::SetUpTestSuite();
    HostLibrary& l = lib();
    // The viewer sees the sales rows of two addresses (a field without index: counting scans).
    core::RowAccessDoc rules;
    // The two addresses together select two rows of sales, which is the "2" the row count test
    // expects for the viewer.
    rules.enabled = true;
    rules.field_names = {"Email"};
    rules.users = {{kViewer, {{"Email", {"user4@example.com", "user8@example.com"}}}}};
    ASSERT_TRUE(run(engine::test::store_row_access(*l.engine, kTenant, l.sales, rules)));
    // Being named here is what lets the editor write to Costs. Sales names nobody, so the same
    // editor gets canWrite false there.
    l.edit(l.costs, [](core::DatasetSchema& s) { s.query_editors = {kEditor}; });
    // Created as an ordinary dataset, then turned into a query dataset by replacing its binding
    // source. The default QuerySource names no connection, which is the "Blank source" case of the
    // write rights. No report holds the dataset, so only the admin's list shows it.
    blank_source = l.create("Blank source", std::nullopt, {field("Region", core::FieldType::Text)});
    l.edit(blank_source, [](core::DatasetSchema& s) { s.binding.source = core::BindingSource(core::QuerySource{}); });

    // The replay query is stored in two places, the document here and a summary in the catalog
    // edit below. Both must carry id 4 and the same name and owner.
    core::ReplayQueryDoc replay;
    replay.replay_query_id = 4;
    replay.name = "By region";
    replay.owner_user_id = kUser;
    replay.text = "SELECT 1";
    replay.version = 1;
    ASSERT_TRUE(run(engine::write_replay_query(l.engine->store(), kTenant, replay)));

    // The ids are copied into plain locals because the callback captures by value: naming `l`
    // inside it would capture a copy of the whole library object that the reference stands for.
    const std::uint64_t sales = l.sales, costs = l.costs, archive = l.archive, old = l.old, query = l.query_dataset;
    auto changed = run(engine::update_catalog(*l.engine, kTenant, [=](core::Catalog& c) -> std::expected<void, engine::EngineError> {
      // This report is how the viewer and the editor come to read sales, Costs and the query
      // dataset, the viewer through a default grant and the editor through an edit grant. The
      // archive dataset "SALES" is left out on purpose of these grants, which keeps it, its
      // connection and the summary over it out of their answers.
      core::ReportSummary report;
      report.report_id = kReport;
      report.name = "Regions";
      report.dataset_ids = {sales, costs, query};
      // Has to be kept equal to the number of ids listed above by hand.
      report.dataset_count = 3;
      report.grants.insert_or_assign(kViewer, core::Grant{});
      core::Grant edit;
      edit.mode = core::AccessLevel::Edit;
      report.grants.insert_or_assign(kEditor, edit);
      c.reports.insert_or_assign(kReport, std::move(report));
      // Stored from Costs to sales, so sales sees the pair reversed; one to the deleted dataset.
      c.connections.insert_or_assign(1, connection(1, costs, sales, {{"Region", "Region"}}));
      c.connections.insert_or_assign(2, connection(2, sales, archive, {{"Region", "Region"}}));
      c.connections.insert_or_assign(3, connection(3, sales, old, {{"Region", "Region"}}));
      // The three entries cover the folder rule from both sides. The viewer gets 1, which is
      // shared, and 3, which is his own, but not 2. The admin gets 1 alone, since his role does
      // not open other people's own queries.
      c.saved_queries.insert_or_assign(1, saved(1, "Shared by other", core::SavedQueryFolder::Shared, kOther));
      c.saved_queries.insert_or_assign(2, saved(2, "Other's own", core::SavedQueryFolder::Mine, kOther));
      c.saved_queries.insert_or_assign(3, saved(3, "Viewer's own", core::SavedQueryFolder::Mine, kViewer));
      core::ReplayQuerySummary listed;
      listed.replay_query_id = 4;
      listed.name = "By region";
      listed.owner_user_id = kUser;
      c.replay_queries.insert_or_assign(4, listed);
      core::DatasetSummary ghost;
      ghost.dataset_id = kGhost;
      ghost.name = "Ghost";
      c.datasets.insert_or_assign(kGhost, ghost);
      return {};
    }));
    ASSERT_TRUE(changed) << changed.error().to_string();
  }

  // The direction matters to callers: `from` is the dataset that `fields` names first, and the
  // catalog turns the pair round when the connection is shown on the `to` side.
  static core::DatasetConnectionSummary connection(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                                                   std::vector<core::ConnectionField> fields) {
    core::DatasetConnectionSummary c;
    c.connection_id = id;
    c.from_dataset_id = from;
    c.to_dataset_id = to;
    c.fields = std::move(fields);
    return c;
  }
  static core::SavedQuerySummary saved(std::uint64_t id, std::string name, core::SavedQueryFolder folder,
                                       std::uint64_t owner) {
    core::SavedQuerySummary s;
    s.saved_query_id = id;
    s.name = std::move(name);
    s.folder = folder;
    s.owner_user_id = owner;
    return s;
  }

  // Starts from a person with a single membership of the given role, then replaces the user id.
  // Tests that reach into memberships.front() rely on that one entry.
  static core::Principal someone(std::uint64_t user, AccountRole role) {
    core::Principal who = person({member(role)});
    who.user_id = user;
    return who;
  }
  static core::Principal admin() { return person({member(AccountRole::Admin)}); }
  static core::Principal viewer() { return someone(kViewer, AccountRole::Viewer); }
  static core::Principal editor() { return someone(kEditor, AccountRole::Editor); }
  // An admin narrowed by an Ask scope. The role stays Admin, so whatever is missing from the
  // answer is missing because of the scope. The map goes from dataset id to field names in lower
  // case, and an empty map is a scope that names no dataset, not a caller without a scope.
  static core::Principal asking(std::map<std::uint64_t, std::set<std::string>> datasets) {
    core::Principal who = admin();
    core::AskScope ask;
    ask.zororud_id = 1;
    ask.tenant_id = kTenant;
    ask.datasets = std::move(datasets);
    who.ask = std::move(ask);
    return who;
  }

  /// The catalog `who` gets, through `state` (a fresh API state when none).
  static Object catalog_of(const core::Principal& who, ApiState* on = nullptr) {
    // A fresh state starts with no kept row counts and no loaded catalog. A test about caching
    // therefore has to pass the same state to both calls, and a test that counts loads leaves the
    // argument out.
    ApiState fresh = library_state(lib());
    ApiState& state = on != nullptr ? *on : fresh;
    engine::ReadScope scope = engine::ReadScope::for_request();
    // The scope shares ownership of its own copy of the principal, so it does not depend on how
    // long the caller's argument lives.
    scope.reader->set_once(std::make_shared<const core::Principal>(who));
    auto built = run(build_query_catalog(state, who, scope, kTenant));
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    // A failed build or an answer that is no object is reported as a test failure and becomes an
    // empty object, so the caller's checks go on without a null pointer.
    const Object* answer = built ? built->if_object() : nullptr;
    return answer != nullptr ? *answer : Object{};
  }

  inline static std::uint64_t blank_source = 0;
};

// Returns a reference into `object`, so the result is good only while that object lives. Passing a
// temporary works inside a single expression, as in listed(array_of(catalog_of(...), ...), ...),
// but a named reference needs a named catalog. The static empty array gives the failure path
// something to refer to.
const Array& array_of(const Object& object, std::string_view key) {
  static const Array none;
  const Value* found = object.find(key);
  const Array* array = found != nullptr ? found->if_array() : nullptr;
  EXPECT_NE(array, nullptr) << key;
  return array != nullptr ? *array : none;
}

// A missing key gives "absent" while a JSON null gives "null", so the two can be told apart. Texts
// keep their JSON quotes, which is why expected values are written like R"("copy")".
std::string text_of(const Value* value) {
  return value != nullptr ? core::json::to_compact(*value) : "absent";
}

/// The values of `key` in the entries, compact, joined by ",".
std::string listed(const Array& entries, std::string_view key) {
  // Every entry leaves a mark, "absent" for a missing key and "?" for an entry that is no object,
  // so a bad entry changes the joined text and cannot slip through. Two names give "sales","Costs"
  // and an empty array gives an empty text.
  std::string out;
  for (const Value& entry : entries) {
    if (!out.empty()) out += ",";
    const Object* object = entry.if_object();
    out += object != nullptr ? text_of(object->find(key)) : "?";
  }
  return out;
}

/// The dataset entry named `name`; an empty object when the catalog has none.
Object dataset_named(const Object& catalog, std::string_view name) {
  // The name is compared with its case, since the library holds both "sales" and "SALES". The
  // entry is returned as a copy, so it outlives a catalog that was only a temporary in the call.
  for (const Value& entry : array_of(catalog, "datasets")) {
    const Object* object = entry.if_object();
    const Value* shown = object != nullptr ? object->find("name") : nullptr;
    if (shown != nullptr && shown->if_text() == name) return *object;
  }
  ADD_FAILURE() << "no dataset " << name;
  return Object{};
}

std::string value_at(const Object& entry, std::string_view key) { return text_of(entry.find(key)); }

TEST_F(QueryCatalog, EachCallerSeesTheDatasetsItMayRead) {
  struct Case {
    const char* who;
    core::Principal person;
    const char* datasets;
    const char* role;
  };
  // The admin's list has six names. The other two callers lose "SALES", "Linked" and "Blank
  // source", which the report does not hold, and the edit grant adds no dataset over the viewer's
  // default one.
  const Case cases[] = {
      {"admin", admin(),
       R"("sales","SALES","Costs","Sales by region","Linked","Blank source")", R"("admin")"},
      {"editor", editor(), R"("sales","Costs","Sales by region")", R"("editor")"},
      {"viewer", viewer(), R"("sales","Costs","Sales by region")", R"("viewer")"},
  };
  for (const Case& c : cases) {
    const Object catalog = catalog_of(c.person);
    // Deleted "Sales" and the ghost the engine does not find are absent; ids ascend.
    EXPECT_EQ(listed(array_of(catalog, "datasets"), "name"), c.datasets) << c.who;
    EXPECT_EQ(value_at(catalog, "role"), c.role) << c.who;
    EXPECT_EQ(value_at(catalog, "tenantId"), std::to_string(kTenant)) << c.who;
    EXPECT_EQ(value_at(catalog, "userId"), std::to_string(c.person.user_id)) << c.who;
  }
}

TEST_F(QueryCatalog, TheAnswerKeepsItsKeyOrder) {
  const Object catalog = catalog_of(admin());
  std::string keys;
  // Joining the member names in the order they are met checks three things at once: the order,
  // that no key is missing and that no key has been added. The trailing space after the last key
  // is part of the expected text.
  for (const auto& m : catalog) keys += std::string(m.name) + " ";
  EXPECT_EQ(keys, "tenantId userId role canSaveAsDataset canWriteAny datasets savedQueries replayQueries ");
  // A whole entry, byte for byte.
  EXPECT_EQ(core::json::to_compact(Value(dataset_named(catalog, "SALES"))),
            R"({"datasetId":2,"name":"SALES","folder":"Archive","input":false,"binding":{"mode":"kept"},)"
            R"("rowCount":1,"rowAccess":false,"columns":[{"name":"Region","type":"text","key":false,)"
            R"("indexed":false,"rowAccess":false,"pii":false}],"calculated":[],"summaries":[],)"
            R"("connections":[{"datasetId":1,"name":"sales","folder":null,"fields":[["Region","Region"]]}],)"
            R"("canWrite":true,"canManageIndexes":true,"query":null,"aiNotes":null})");
}

TEST_F(QueryCatalog, ColumnsCalculatedFieldsAndConnectionsOfADataset) {
  const Object sales = dataset_named(catalog_of(viewer()), "sales");
  // Email shows rowAccess true and indexed false together, because the set-up put the rules on a
  // field without an index. Region is the one indexed field.
  EXPECT_EQ(value_at(sales, "columns"),
            R"([{"name":"Region","type":"text","key":false,"indexed":true,"rowAccess":false,"pii":false},)"
            R"({"name":"Amount","type":"number","key":false,"indexed":false,"rowAccess":false,"pii":false},)"
            R"({"name":"Day","type":"date","key":false,"indexed":false,"rowAccess":false,"pii":false},)"
            R"({"name":"Email","type":"text","key":false,"indexed":false,"rowAccess":true,"pii":true}])");
  // "Broken" is listed with its stored formula "((" and its stored type, so an entry does not
  // depend on the formula making sense.
  EXPECT_EQ(value_at(sales, "calculated"),
            R"([{"name":"Double","type":"number","formula":"[Amount] * 2","reportOnly":false,"pii":false},)"
            R"({"name":"Broken","type":"number","formula":"((","reportOnly":true,"pii":false}])");
  EXPECT_EQ(value_at(sales, "rowAccess"), "true");
  // The stored direction is Costs to sales: sales sees its own field first. The connection to
  // the deleted dataset is left out, and so is the one to SALES, which the viewer may not read:
  // its entry would name that dataset and its field.
  EXPECT_EQ(value_at(sales, "connections"),
            R"([{"datasetId":3,"name":"Costs","folder":null,"fields":[["Region","Region"]]}])");
  // A caller who reads both ends sees both connections.
  EXPECT_EQ(listed(array_of(dataset_named(catalog_of(admin()), "sales"), "connections"), "name"),
            R"("Costs","SALES")");
}

TEST_F(QueryCatalog, ASummaryOverAnUnreadableDatasetIsAbsent) {
  // The two lists differ in one entry. The viewer cannot read "SALES", so "Versus archive" drops
  // out as a whole, while the others keep their order.
  const std::string admin_sees = listed(array_of(dataset_named(catalog_of(admin()), "sales"), "summaries"), "name");
  EXPECT_EQ(admin_sees, R"("Total","Versus archive","Versus costs","Free")");
  const std::string viewer_sees = listed(array_of(dataset_named(catalog_of(viewer()), "sales"), "summaries"), "name");
  EXPECT_EQ(viewer_sees, R"("Total","Versus costs","Free")");
}

TEST_F(QueryCatalog, WriteRightsFollowTheDatasetAndTheCaller) {
  struct Case {
    const char* who;
    core::Principal person;
    const char* dataset;
    bool can_write;
    bool can_manage_indexes;
  };
  // The two rights are decided apart. An admin may not write to "Sales by region", whose rows come
  // from its query, yet may manage its indexes. An editor manages indexes on what he reads but
  // writes only where he is a query editor. Of the query datasets, "Linked" stays writable through
  // its gateway connection and "Blank source", with none, does not.
  const Case cases[] = {
      {"admin, no source", admin(), "sales", true, true},
      {"admin, a query dataset", admin(), "Sales by region", false, true},
      {"admin, a query through a gateway connection", admin(), "Linked", true, true},
      {"admin, a query naming no connection", admin(), "Blank source", false, true},
      {"editor, a query editor", editor(), "Costs", true, true},
      {"editor, not a query editor", editor(), "sales", false, true},
      {"editor, a query dataset", editor(), "Sales by region", false, true},
      {"viewer, not an editor", viewer(), "sales", false, false},
  };
  for (const Case& c : cases) {
    const Object entry = dataset_named(catalog_of(c.person), c.dataset);
    EXPECT_EQ(value_at(entry, "canWrite"), c.can_write ? "true" : "false") << c.who;
    EXPECT_EQ(value_at(entry, "canManageIndexes"), c.can_manage_indexes ? "true" : "false") << c.who;
  }
  // One writable dataset is enough: the editor's true comes from Costs alone, as his other two
  // datasets show canWrite false.
  EXPECT_EQ(value_at(catalog_of(editor()), "canWriteAny"), "true");
  EXPECT_EQ(value_at(catalog_of(viewer()), "canWriteAny"), "false");
}

TEST_F(QueryCatalog, AQueryDatasetShowsItsTextToItsOwnerAndAdminsOnly) {
  struct Case {
    const char* who;
    core::Principal person;
    bool text;
  };
  // The text opens in two ways, by being the stored owner, kUser, whatever the role, or by an
  // admin or owner role, whatever the user id. Ids 50 and 51 own nothing here, so their cases rest
  // on the role alone.
  const Case cases[] = {
      {"admin who owns it", admin(), true},
      {"admin who does not own it", someone(50, AccountRole::Admin), true},
      {"owner of the workspace", someone(51, AccountRole::Owner), true},
      {"editor who owns it", someone(kUser, AccountRole::Editor), true},
      {"editor", editor(), false},
      {"viewer", viewer(), false},
  };
  for (const Case& c : cases) {
    const Object entry = dataset_named(catalog_of(c.person), "Sales by region");
    const Value* query = entry.find("query");
    const Object* definition = query != nullptr ? query->if_object() : nullptr;
    // The definition itself is shown to everyone who may read the dataset. Only its text is held
    // back, and then the key is missing altogether, not null.
    ASSERT_NE(definition, nullptr) << c.who;
    std::string keys;
    for (const auto& m : *definition) keys += std::string(m.name) + " ";
    EXPECT_EQ(keys,
              std::string("ownerUserId storage columns refresh resultSet lastRunAt lastStatus lastMessage lastRows "
                          "sources ") +
                  (c.text ? "text " : ""))
        << c.who;
    EXPECT_EQ(value_at(*definition, "storage"), R"("copy")") << c.who;
    EXPECT_EQ(value_at(*definition, "lastStatus"), R"("never")") << c.who;
    EXPECT_EQ(value_at(*definition, "lastRunAt"), "null") << c.who;
  }
}

TEST_F(QueryCatalog, RowCountsAreWholeForAdminsAndCountedOnceForAFilteredReader) {
  EXPECT_EQ(value_at(dataset_named(catalog_of(admin()), "sales"), "rowCount"), std::to_string(kSalesRows));

  // The two requests have to share one state, because the kept counts live in it.
  ApiState state = library_state(lib());
  const Object first = catalog_of(viewer(), &state);
  EXPECT_EQ(value_at(dataset_named(first, "sales"), "rowCount"), "2");
  const std::size_t kept = state.row_counts->size();
  EXPECT_GE(kept, 1u);
  const int reads = lib().chunk_reads(lib().sales);
  // If nothing had been read by now, the equality after the second request would hold without
  // proving anything.
  EXPECT_GT(reads, 0);
  // The second request takes the kept count: no chunk of sales is read again.
  const Object second = catalog_of(viewer(), &state);
  EXPECT_EQ(value_at(dataset_named(second, "sales"), "rowCount"), "2");
  EXPECT_EQ(lib().chunk_reads(lib().sales), reads);
  EXPECT_EQ(state.row_counts->size(), kept);
}

TEST_F(QueryCatalog, AnAdminsCountsReadNoRows) {
  ApiState state = library_state(lib());
  (void)catalog_of(admin(), &state);  // anything the first look samples
  // Taken after a first request on the same state, so the difference below covers the second
  // request alone.
  const int reads = lib().chunk_reads(lib().sales);
  const Object catalog = catalog_of(admin(), &state);
  EXPECT_EQ(value_at(dataset_named(catalog, "sales"), "rowCount"), std::to_string(kSalesRows));
  EXPECT_EQ(lib().chunk_reads(lib().sales), reads);
  // A count that needs no row filter comes from elsewhere and is not put in the row count cache,
  // so the cache is still empty after two requests.
  EXPECT_EQ(state.row_counts->size(), 0u);
}

TEST_F(QueryCatalog, TheCatalogIsNotReadAgainForEachDataset) {
  const std::string path = engine::catalog_path(kTenant);
  // Only the difference counts, since other tests of the suite read the same path. The catalog
  // below is built on a fresh state, so its load is part of the two reads. Six datasets are
  // listed, so one more read for each would show as eight.
  const int before = lib().counting->reads(path);
  const Object catalog = catalog_of(admin());
  EXPECT_EQ(array_of(catalog, "datasets").size(), 6u);
  // The access caches load it once and the replay listing once; every dataset's description
  // works on the one the access caches hold.
  EXPECT_EQ(lib().counting->reads(path) - before, 2);
}

TEST_F(QueryCatalog, AnAskTokenSeesOnlyItsScope) {
  // The scope names its fields in lower case and the answer shows them as stored. Day, Email and
  // the calculated "Broken" are not named and so vanish. "SALES" is outside the scope, which takes
  // away the summary and the connection that lead to it.
  const Object catalog = catalog_of(asking({{lib().sales, {"region", "amount", "double"}}, {lib().costs, {"region"}}}));
  EXPECT_EQ(listed(array_of(catalog, "datasets"), "name"), R"("sales","Costs")");
  const Object sales = dataset_named(catalog, "sales");
  EXPECT_EQ(listed(array_of(sales, "columns"), "name"), R"("Region","Amount")");
  EXPECT_EQ(listed(array_of(sales, "calculated"), "name"), R"("Double")");
  // Summaries over a dataset outside the scope are absent, even for an admin.
  EXPECT_EQ(listed(array_of(sales, "summaries"), "name"), R"("Total","Versus costs","Free")");
  EXPECT_EQ(listed(array_of(sales, "connections"), "name"), R"("Costs")");
  // The scope wins over the admin role here: the same person without it has both rights on sales.
  EXPECT_EQ(value_at(sales, "canWrite"), "false");
  EXPECT_EQ(value_at(sales, "canManageIndexes"), "false");
  EXPECT_EQ(value_at(catalog, "canSaveAsDataset"), "false");
  EXPECT_EQ(value_at(catalog, "canWriteAny"), "false");
  EXPECT_EQ(value_at(catalog, "savedQueries"), "[]");
}

TEST_F(QueryCatalog, AnAskScopeWithoutDatasetsSeesNone) {
  // An empty scope must not be mistaken for no scope, which would show this admin all six
  // datasets.
  const Object catalog = catalog_of(asking({}));
  EXPECT_EQ(value_at(catalog, "datasets"), "[]");
  EXPECT_EQ(value_at(catalog, "canWriteAny"), "false");
  EXPECT_EQ(value_at(catalog, "savedQueries"), "[]");
}

TEST_F(QueryCatalog, SavedQueriesAreTheSharedOnesAndTheCallersOwn) {
  const Object catalog = catalog_of(viewer());
  const Array& saved = array_of(catalog, "savedQueries");
  EXPECT_EQ(listed(saved, "name"), R"("Shared by other","Viewer's own")");
  EXPECT_EQ(listed(saved, "folder"), R"("shared","mine")");
  // The lists run side by side with the names above: the shared query of another user can be read
  // but neither saved nor deleted by the viewer, while his own allows both.
  EXPECT_EQ(listed(saved, "canSave"), "false,true");
  EXPECT_EQ(listed(saved, "canDelete"), "false,true");
  EXPECT_EQ(listed(array_of(catalog_of(admin()), "savedQueries"), "name"), R"("Shared by other")");
}

TEST_F(QueryCatalog, SavingAsADatasetNeedsTheMembershipsFlag) {
  core::Principal flagged = editor();
  // Relies on the editor having exactly one membership. The flag belongs to the membership and not
  // to the person, and the unflagged editor below shows that the role does not imply it.
  flagged.memberships.front().save_as_dataset = true;
  struct Case {
    const char* who;
    core::Principal person;
    bool can_save;
  };
  const Case cases[] = {
      {"admin", admin(), true},
      {"editor with the flag", flagged, true},
      {"editor without it", editor(), false},
      {"viewer", viewer(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(value_at(catalog_of(c.person), "canSaveAsDataset"), c.can_save ? "true" : "false") << c.who;
}

TEST_F(QueryCatalog, ReplayQueriesAreListedInIdOrder) {
  // The viewer does not own this replay query, kUser does, so its presence also shows that the
  // listing is not limited to the caller's own.
  const Object catalog = catalog_of(viewer());
  const Array& replays = array_of(catalog, "replayQueries");
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(listed(replays, "replayQueryId"), "4");
  EXPECT_EQ(listed(replays, "name"), R"("By region")");
}

// ---- The mounted route ----

using test::kLaunchKeyHeader;
using test::make_request;
using test::serve;

TEST(QueryCatalogRoute, OwnerIsReadAsAnUnsignedNumber) {
  // A world of its own, separate from the library the tests above share, so the expected body can
  // be spelled out whole.
  test::ApiRoutesWorld world;
  const auto get = [&](const std::string& query) {
    return serve(*world.app, make_request("GET", "/v1/query/catalog" + query, {kLaunchKeyHeader}));
  };
  const http::Response plain = get("");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.fields.first("content-type"), "application/json");
  // The desktop person owns workspace 7, which holds nothing yet.
  EXPECT_EQ(plain.body,
            R"({"tenantId":7,"userId":)" + std::to_string(test::desktop_person().user_id) +
                R"(,"role":"owner","canSaveAsDataset":true,"canWriteAny":false,"datasets":[],"savedQueries":[],)"
                R"("replayQueries":[]})");
  // Leaving the owner out and naming workspace 7 lead to the same answer. "%2B7" decodes to "+7",
  // and the number reader accepts the leading plus.
  EXPECT_EQ(get("?owner=7").body, plain.body);
  EXPECT_EQ(get("?owner=%2B7").body, plain.body);
  struct Case {
    const char* query;
    const char* failure;
  };
  // The second value is 2 to the power of 64, one more than an unsigned 64-bit number can hold. A
  // repeated owner is refused even when both values agree. These answers are plain text, not the
  // JSON error object.
  const Case refused[] = {
      {"?owner=7x", "owner: invalid digit found in string"},
      {"?owner=18446744073709551616", "owner: number too large to fit in target type"},
      {"?owner=7&owner=7", "duplicate field `owner`"},
  };
  for (const Case& c : refused) {
    const http::Response answer = get(c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.body, std::string("Failed to deserialize query string: ") + c.failure) << c.query;
  }
}

}  // namespace
}  // namespace tabrix::api::query_catalog_test
