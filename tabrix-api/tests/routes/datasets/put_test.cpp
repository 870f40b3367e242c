// PUT of a dataset over an engine on a real store with fake route services: which of create,
// merge and replace runs, the access questions asked before it, the answer's members, and every
// refusal with its exact body and what it leaves unwritten.
#include "routes/datasets/put.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "routes/datasets/fakes.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::api {
namespace dataset_put_test {
namespace {

using core::FieldType;
using Question = testing::FakeDatasetRouteServices::AccessQuestion;

constexpr std::uint64_t kWorkspace = 3;

// Field ids 0 to 2 are taken and the next is 3, so a field added by a request must be stored with
// id 3. The same value serves as the expected schema when a merge changes nothing.
core::DatasetSchema sales() {
  core::DatasetSchema s;
  s.dataset_id = 5;
  s.name = "Sales";
  s.fields = {{0, "a", FieldType::Text}, {1, "b", FieldType::Number}, {2, "c", FieldType::Date}};
  s.next_field_id = 3;
  return s;
}

core::DatasetInput body(std::string name, std::vector<core::FieldInput> fields) {
  core::DatasetInput in;
  in.name = std::move(name);
  in.fields = std::move(fields);
  return in;
}

// Workspace 3 with dataset 5 "Sales" (fields a, b, c) at version 4 of generation 2, 17 records;
// the next dataset id is 9. The caller is user 21 with a credential for workspace 3.
struct PutWorld : engine::test::EngineFixture {
  // Catalog, schema, manifest and pins are all in the store before a request runs. The checks use
  // EXPECT because ASSERT returns from the function, which a constructor does not allow.
  PutWorld() {
    core::Catalog c;
    // A create must take its id from here, so the new dataset in the create case is 9 although the
    // highest existing id is 5.
    c.next_dataset_id = 9;
    core::DatasetSummary entry;
    entry.dataset_id = 5;
    entry.name = "Sales";
    c.datasets.emplace(5, entry);
    EXPECT_TRUE(run(store::put_json(store, engine::catalog_path(kWorkspace), c)));
    EXPECT_TRUE(run(store::put_json(store, engine::dataset_schema_path(kWorkspace, 5), sales())));
    // Version 4, generation 2 and the 17 records below come back in the answers of merge and
    // replace, because a put changes the schema and leaves the rows alone.
    core::DatasetManifest m = manifest(4, 2);
    m.record_count = 17;
    put_manifest(kWorkspace, 5, m);
    put_pins(kWorkspace, 5, pins(4, 5));
    caller.person.user_id = 21;
    caller.credential = {21, kWorkspace, false};
  }
  std::expected<core::json::Value, ApiError> put(PutDatasetRequest request) {
    return run(handle_put_dataset(*engine, services, caller, std::move(request)));
  }
  // Reads the schema back from the store, so the tests see what was written and not what the
  // answer claims. The first value call unwraps a store error and the second a missing document;
  // either one throws.
  core::DatasetSchema stored(std::uint64_t id) {
    return run(store::get_json<core::DatasetSchema>(store, engine::dataset_schema_path(kWorkspace, id)))
        .value()
        .value()
        .document;
  }

  testing::FakeDatasetRouteServices services;
  RequestCaller caller;
};

// Builds the expected answer in the order the handler writes its members, since the two are
// compared as text. The description comes from the same fake the handler uses, here given a schema
// with just a name.
core::json::Value answer(std::uint64_t dataset, std::string name, std::uint32_t generation, std::uint64_t version,
                         std::uint64_t records) {
  core::json::Object out;
  core::DatasetSchema schema;
  schema.name = std::move(name);
  out.insert("schema", testing::FakeDatasetRouteServices::describe(schema, kWorkspace, dataset));
  out.insert("generation", generation);
  out.insert("manifestVersion", version);
  out.insert("recordCount", records);
  return out;
}

TEST(PutDataset, CreateMergeAndReplaceBranches) {
  // Changing a dataset asks two questions in this order, first about managing datasets and then
  // about changing this one. A create asks the first alone, with id 0, as there is no dataset yet
  // to ask about.
  const Question manage5{kWorkspace, manage_datasets_request(5)};
  const Question change5{kWorkspace, change_dataset_request(5)};
  struct Case {
    const char* what;
    PutDatasetRequest request;
    std::vector<Question> questions;
    core::json::Value answer;
    std::function<void(PutWorld&)> check;
  };
  // Compared with the stored a, b, c this list drops c, adds d and puts b first, so one replace
  // shows removal, addition and reordering together.
  const std::vector<core::FieldInput> bda = {{"b", FieldType::Number}, {"d", FieldType::Text}, {"a", FieldType::Text}};
  const Case cases[] = {
      {"create", {0, std::nullopt, std::nullopt, body("Costs", {{"x", FieldType::Text}})},
       {{kWorkspace, manage_datasets_request(0)}}, answer(9, "Costs", 0, 1, 0),
       [](PutWorld& t) { EXPECT_EQ(t.stored(9).fields, (std::vector<core::FieldDef>{{0, "x", FieldType::Text}})); }},
      {"merge, fields absent", {5, std::nullopt, std::nullopt, body("Sales 2", {{"d", FieldType::Text}})},
       {manage5, change5}, answer(5, "Sales 2", 2, 4, 17),
       [](PutWorld& t) {
         // Merge keeps the three stored fields although the request names none of them, and
         // appends d at the end with the next free id 3. The name in the request still replaces
         // the stored one.
         EXPECT_EQ(t.stored(5).fields.size(), 4u);
         EXPECT_EQ(t.stored(5).fields.back(), (core::FieldDef{3, "d", FieldType::Text}));
       }},
      {"merge, fields=merge", {5, std::nullopt, "merge", body("Sales", {})}, {manage5, change5},
       answer(5, "Sales", 2, 4, 17), [](PutWorld& t) { EXPECT_EQ(t.stored(5), sales()); }},
      {"replace", {5, std::nullopt, "replace", body("Sales", bda)}, {manage5, change5}, answer(5, "Sales", 2, 4, 17),
       [](PutWorld& t) {
         // The order is that of the request, but fields matched by name keep their ids: b stays 1
         // and a stays 0. The new d gets 3, and the 2 of the dropped c is not given out again.
         EXPECT_EQ(t.stored(5).fields, (std::vector<core::FieldDef>{
                                           {1, "b", FieldType::Number}, {3, "d", FieldType::Text}, {0, "a", FieldType::Text}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case keeps one case's stored change from reaching the next.
    PutWorld t;
    auto got = t.put(c.request);
    ASSERT_TRUE(got) << got.error().body_text();
    // Comparing the written text makes the order of the members count as well as their values.
    EXPECT_EQ(core::json::write_json_text(*got), core::json::write_json_text(c.answer));
    // The lists are compared whole, so the order of the questions matters and an extra question
    // fails the case.
    EXPECT_EQ(t.services.access_questions, c.questions);
    c.check(t);
  }
}

TEST(PutDataset, OwnerChoosesTheWorkspaceOverTheCredential) {
  PutWorld t;
  // The credential now points to workspace 8 while the request names 3 as owner. Both questions
  // must be about 3, and the change must land in the dataset stored there.
  t.caller.credential.workspace = 8;
  auto got = t.put({5, kWorkspace, "replace", body("Sales", {{"a", FieldType::Text}})});
  ASSERT_TRUE(got) << got.error().body_text();
  EXPECT_EQ(t.services.access_questions.size(), 2u);
  for (const Question& q : t.services.access_questions) EXPECT_EQ(q.workspace, kWorkspace);
  EXPECT_EQ(t.stored(5).fields.size(), 1u);
}

// A field name must differ from the others by more than letter case, for stored fields as well as
// within one request, and this holds beyond ASCII: Ä and ä clash. White space around a name is
// refused, not trimmed.
TEST(PutDataset, Refusals) {
  struct Case {
    const char* what;
    PutDatasetRequest request;
    std::string body;
    std::uint16_t status;
    std::size_t questions;  // access questions asked before the refusal
    // Left empty when the fake services should allow everything; the loop tests it before calling,
    // since calling an empty function throws.
    std::function<void(testing::FakeDatasetRouteServices&)> setup = {};
  };
  const auto ab = body("Sales", {{"a", FieldType::Text}, {"b", FieldType::Number}});
  auto input = ab;
  // The dataset's kind is taken from the request body here: the stored Sales is left as it was,
  // and the replace is refused because the body says input.
  input.input = true;
  // The number of questions shows where a request is stopped. A bad fields value is refused before
  // any question, the rules for replace come after the first one, and the name, the catalog and
  // the fields are looked at after the second. A create has one question, so its field errors come
  // after that. A caller without access therefore learns nothing about the dataset from a
  // validation message.
  const Case cases[] = {
      {"fields in other case", {5, std::nullopt, "Replace", ab},
       R"({"error":"invalid","message":"fields must be 'replace' or 'merge', not 'Replace'"})", 400, 0},
      {"fields unknown", {5, std::nullopt, "append", ab},
       R"({"error":"invalid","message":"fields must be 'replace' or 'merge', not 'append'"})", 400, 0},
      {"fields empty", {5, std::nullopt, "", ab},
       R"({"error":"invalid","message":"fields must be 'replace' or 'merge', not ''"})", 400, 0},
      {"workspace refused", {5, std::nullopt, "replace", ab}, R"({"error":"forbidden","message":"no"})", 403, 1,
       [](auto& s) { s.refuse_access[DatasetAccessKind::ManageDatasets] = forbidden_error("no"); }},
      {"replace of an input dataset", {5, std::nullopt, "replace", input},
       R"({"error":"invalid","message":"an input dataset is typed into; it has no source to replace"})", 400, 1},
      {"replace of id 0", {0, std::nullopt, "replace", ab},
       R"({"error":"invalid","message":"fields=replace changes an existing dataset; id 0 creates one"})", 400, 1},
      {"dataset refused", {5, std::nullopt, "replace", ab}, R"({"error":"notFound","message":"dataset 5"})", 404, 2,
       [](auto& s) { s.refuse_access[DatasetAccessKind::ChangeDataset] = ApiError{404, "notFound", "dataset 5", {}}; }},
      {"dataset refused on merge", {5, std::nullopt, std::nullopt, ab}, R"({"error":"forbidden","message":"no"})", 403,
       2, [](auto& s) { s.refuse_access[DatasetAccessKind::ChangeDataset] = forbidden_error("no"); }},
      {"blank name", {5, std::nullopt, "replace", body(" ", {})},
       R"({"error":"invalid","message":"invalid: a dataset needs a name"})", 400, 2},
      {"not in the catalog", {40, std::nullopt, "replace", ab},
       R"({"error":"notFound","message":"not found: dataset 40"})", 404, 2},
      // Queries would read [A] as the stored a, so values imported into A could never be read.
      {"a field differing from a stored one in case",
       {5, std::nullopt, std::nullopt, body("Sales", {{"A", FieldType::Number}})},
       R"({"error":"invalid","message":"invalid: field 'A' differs from field 'a' only in letter case"})", 400, 2},
      {"a new dataset's fields differing in case",
       {0, std::nullopt, std::nullopt, body("Costs", {{"\u00C4", FieldType::Text}, {"\u00E4", FieldType::Number}})},
       "{\"error\":\"invalid\",\"message\":\"invalid: field '\u00E4' differs from field '\u00C4' only in letter "
       "case\"}",
       400, 1},
      {"a replaced field without a name",
       {5, std::nullopt, "replace", body("Sales", {{"a", FieldType::Text}, {"", FieldType::Text}})},
       R"({"error":"invalid","message":"invalid: a field needs a name"})", 400, 2},
      // [a ] reads as the stored a.
      {"a field that differs from a stored one by a trailing space",
       {5, std::nullopt, std::nullopt, body("Sales", {{"a ", FieldType::Number}})},
       R"({"error":"invalid","message":"invalid: field 'a ': the name cannot begin or end with white space"})", 400,
       2},
      {"a blank field name", {0, std::nullopt, std::nullopt, body("Costs", {{" ", FieldType::Text}})},
       R"({"error":"invalid","message":"invalid: a field needs a name"})", 400, 1},
      {"a control character in the name", {5, std::nullopt, "replace", body("Q1\tSales", {})},
       R"({"error":"invalid","message":"invalid: a dataset's name cannot contain control characters"})", 400, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutWorld t;
    if (c.setup) c.setup(t.services);
    // Seeding the world has written to the store already, so the count is taken here, and an equal
    // count afterwards means the refusal wrote nothing.
    const auto writes = t.faults->writes_seen();
    auto got = t.put(c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().body_text(), c.body);
    EXPECT_EQ(t.services.access_questions.size(), c.questions);
    EXPECT_EQ(t.faults->writes_seen(), writes);
  }
}

TEST(PutDataset, SchemaChangesOfAQueryDatasetKeepTheServicesJobsInStep) {
  PutWorld t;
  core::DatasetSchema query = sales();
  query.query_definition = core::QueryDefinition{};
  query.query_definition->text = "select 1";
  // This overwrites the schema the world stored, so that both puts below find a dataset with a
  // query definition.
  EXPECT_TRUE(t.run(store::put_json(t.store, engine::dataset_schema_path(kWorkspace, 5), query)));
  t.services.keep_jobs = true;
  // Replace and merge take different branches, and both must bring the jobs up to date. Two puts
  // give exactly two syncs, so a branch that skipped its sync or did it twice would show.
  ASSERT_TRUE(t.put({5, std::nullopt, "replace", body("Sales", {{"a", FieldType::Text}})}));
  ASSERT_TRUE(t.put({5, std::nullopt, "merge", body("Sales", {{"e", FieldType::Text}})}));
  EXPECT_EQ(t.services.jobs_syncs, 2);
}

TEST(PutDataset, AFailingDescriptionIsTheAnswerAfterTheChangeIsStored) {
  PutWorld t;
  // The description is made after the schema is written, so this error arrives too late to prevent
  // the change.
  t.services.write_actions_error = forbidden_error("no write actions");
  auto got = t.put({5, std::nullopt, "replace", body("Sales", {{"d", FieldType::Date}})});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().body_text(), R"({"error":"forbidden","message":"no write actions"})");
  // The new field is stored with id 3 and a, b and c are gone, although the caller got a 403. An
  // error from this route is thus no proof that nothing was written.
  EXPECT_EQ(t.stored(5).fields, (std::vector<core::FieldDef>{{3, "d", FieldType::Date}}));
}

}  // namespace
}  // namespace dataset_put_test
}  // namespace tabrix::api
