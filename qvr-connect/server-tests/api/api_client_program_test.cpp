// The import's API requests against the program itself: its guards admit them as the desktop's
// own writes, it keeps the field list they send in their order, its refusals reach the user as
// its own messages with the kind the reply rule gives their status, and its taken-name refusal
// is the invalid refusal (400 "invalid") that the import's name retries go by.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "qvr-connect/api/api_client.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/started_program.hpp"

namespace qvr::connect::api_client_program_test {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using tabrix::core::test::StartedProgram;
using tabrix::store::test::run_on;

// Given to the started program and used as the default origin of `program_client`, so ordinary
// writes come from the origin the program was started with. The refusal test gets its error by
// sending another one.
constexpr const char* kProgramOrigin = "http://qvr-api-requests.test";
// One owner for all the requests here, so a name that is taken is met again under the same owner.
constexpr std::uint64_t kProgramOwner = 9'000'000'000'000;

// The first call constructs the program and later calls share it. The object is not deleted, so
// its destructor does not run when the process ends.
StartedProgram& api_program() {
  static StartedProgram* const program = new StartedProgram(QVR_TABRIX_SERVER_PROGRAM, kProgramOrigin);
  return *program;
}

// Takes base and key from the running program and leaves the origin open, so a test can be a
// stranger while everything else about its requests stays right.
ApiClient program_client(std::string origin = kProgramOrigin) {
  return ApiClient{api_program().base(), api_program().key(), std::move(origin),
                   std::make_shared<qvr::platform::HttpClient>()};
}

// A name no other test of this program took: the program lives as long as the test process.
std::string fresh_name(std::string_view stem) {
  // One counter serves all stems, so two names differ even when their stems are equal.
  static int made = 0;
  return std::string(stem) + " " + std::to_string(++made);
}

// Null in gives null out, and so does a value that is not an object. Calls can therefore be
// nested, as in schema then datasetId, with one check at the end. The result points into the value
// passed, which must outlive it.
const json::Value* member(const json::Value* value, std::string_view name) {
  const json::Object* object = value ? value->if_object() : nullptr;
  return object ? object->find(name) : nullptr;
}

class ApiClientProgram : public testing::Test {
 protected:
  // A fatal failure in `SetUp` keeps the test body from running, so a program that did not start
  // shows its own reason instead of a string of failed requests.
  void SetUp() override { ASSERT_EQ(api_program().failure(), ""); }

  // A new dataset named `name` with one field, made through the client; its id.
  std::uint64_t create(const ApiClient& client, const std::string& name) {
    // Id 0 in the path asks for a new dataset; its real id comes back in the reply under
    // schema.datasetId.
    auto request = local_api_request(client, "PUT", "datasets/0?owner=" + std::to_string(kProgramOwner));
    request.header("content-type", "application/json");
    request.text_body(dataset_fields_body(name, {{"id", core::FieldType::Number}}));
    auto reply = run_on(io_, await_api_reply(client, std::move(request)));
    // An ASSERT cannot be used in a function that returns a value, so a refusal is recorded here
    // and the function goes on to give 0, which callers check for.
    EXPECT_TRUE(reply) << reply.error().message;
    const json::Value* id = reply ? member(member(&*reply, "schema"), "datasetId") : nullptr;
    // A missing id and one that is not an unsigned number both give 0.
    return id && id->if_unsigned() ? *id->if_unsigned() : 0;
  }

  boost::asio::io_context io_;
};

TEST_F(ApiClientProgram, TheFieldListSentReplacesTheDatasetsFieldsInItsOrder) {
  const ApiClient client = program_client();
  const std::string name = fresh_name("Api field order");
  const std::uint64_t id = create(client, name);
  ASSERT_NE(id, 0u);
  // The list leaves out the "id" field the dataset was created with, so a merge instead of a
  // replacement would show. Its order is not alphabetical either, so sorted storage would show
  // too.
  const std::vector<DatasetFieldSpec> fields = {
      {"Customer", core::FieldType::Text}, {"Day", core::FieldType::Date}, {"Amount", core::FieldType::Number}};
  auto put = run_on(io_, put_dataset_fields(client, id, kProgramOwner, name, fields));
  ASSERT_TRUE(put) << put.error().message;
  // The fields are read back with a request of their own, so the check rests on what was stored
  // and not on the reply to the write.
  auto manifest = run_on(io_, await_api_reply(client, local_api_request(client, "GET",
                                                                        "datasets/" + std::to_string(id) +
                                                                            "/manifest?owner=" +
                                                                            std::to_string(kProgramOwner))));
  ASSERT_TRUE(manifest) << manifest.error().message;
  const json::Value* stored = member(member(&*manifest, "schema"), "fields");
  ASSERT_TRUE(stored && stored->if_array()) << json::to_compact(*manifest);
  std::vector<std::string> seen;
  for (const json::Value& field : *stored->if_array()) {
    const auto name = member(&field, "name");
    const auto type = member(&field, "type");
    // A missing or non-text member becomes "?", which makes the comparison below fail with a
    // readable list instead of reading through a null pointer.
    seen.push_back(std::string(name && name->if_text() ? *name->if_text() : "?") + ":" +
                   std::string(type && type->if_text() ? *type->if_text() : "?"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Customer:text", "Day:date", "Amount:number"}));
}

TEST_F(ApiClientProgram, ADatasetNeverReloadedHasNoLastReload) {
  const ApiClient client = program_client();
  const std::uint64_t id = create(client, fresh_name("Api never reloaded"));
  ASSERT_NE(id, 0u);
  auto since = run_on(io_, get_reload_since(client, id, kProgramOwner));
  // Two levels are checked: the request itself must succeed, and the optional inside it must be
  // empty. A failed request would not pass as "no reload yet".
  ASSERT_TRUE(since) << since.error().message;
  EXPECT_EQ(*since, std::nullopt);
}

TEST_F(ApiClientProgram, RefusalsCarryTheProgramsMessageWithTheKindOfTheirStatus) {
  const ApiClient client = program_client();
  const std::string name = fresh_name("Api taken name");
  ASSERT_NE(create(client, name), 0u);
  // The name retries of an import go by this refusal's status and code.
  auto request = local_api_request(client, "PUT", "datasets/0?owner=" + std::to_string(kProgramOwner));
  request.header("content-type", "application/json");
  // The creation is repeated by hand because `create` would count the expected refusal as a test
  // failure.
  request.text_body(dataset_fields_body(name, {{"id", core::FieldType::Number}}));
  auto taken = run_on(io_, await_api_reply(client, std::move(request)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ConnectorErrorKind::invalidInput);
  // The message is the refusal's code word, a colon and its sentence, with the name as it was
  // sent.
  EXPECT_EQ(taken.error().message, "invalid: there is already a dataset named '" + name + "'");

  // A write from an origin the program does not admit.
  const ApiClient stranger = program_client("http://elsewhere.test");
  // The dataset id, name and empty field list are fillers: the error expected below is about the
  // origin alone.
  auto put = run_on(io_, put_dataset_fields(stranger, 1, kProgramOwner, "x", {}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), connect_error(ConnectorErrorKind::permissionDenied,
                                       "origin 'http://elsewhere.test' is not allowed"));
}

TEST_F(ApiClientProgram, OfTheProgramsInvalidRefusalsOfACreationOnlyATakenNameReadsAsTaken) {
  const ApiClient client = program_client();
  const std::string name = fresh_name("Api taken kind");
  ASSERT_NE(create(client, name), 0u);
  struct Case {
    const char* what;
    std::string name;
    std::vector<DatasetFieldSpec> fields;
    bool taken;
  };
  const std::vector<DatasetFieldSpec> plain = {{"id", core::FieldType::Number}};
  std::string shouted = name;
  // `toupper` is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last two cases use fresh names, so their fields are the one reason left for the refusal.
  // The second case shows that names are compared without regard to letter case.
  const std::vector<Case> cases = {
      {"the same name", name, plain, true},
      {"the name in other letter case", shouted, plain, true},
      {"a name too long", std::string(129, 'x'), plain, false},
      {"a field without a name", fresh_name("Api unnamed field"), {{"", core::FieldType::Text}}, false},
      {"a field given with two types", fresh_name("Api retyped field"),
       {{"a", core::FieldType::Text}, {"a", core::FieldType::Number}}, false},
  };
  for (const Case& c : cases) {
    auto made = run_on(io_, create_dataset(client, kProgramOwner, c.name, c.fields));
    // Stops here if a creation went through, because `error()` may not be read from a result that
    // holds a value.
    ASSERT_FALSE(made) << c.what;
    // All five refusals pass this check, so the status and code alone cannot tell a taken name
    // from other invalid input. The next check must separate them, since another name would help
    // just the first two cases.
    EXPECT_TRUE(refused_as_invalid(made.error())) << c.what << ": " << made.error().refusal.message.value_or("");
    EXPECT_EQ(dataset_name_taken(made.error(), c.name, c.fields), c.taken) << c.what;
  }
}

}  // namespace
}  // namespace qvr::connect::api_client_program_test
