// The write-back run route's rows of the tables across routes: which callers reach it (only a
// write-back claim, in its own workspace, for its own dataset), the extractors' refusals in their
// order with the 16 MiB body limit at its edge, and a run's receipts equal to their golden text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"

namespace tabrix::api::writeback_run_tables_test {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

/// The dataset Sales of workspace 7 with an update of Amount by Region, written by the desktop
/// person (user 1) under the id `RouteWorld::local_writeback` claims.
struct RunTablesWorld {
  // Must stay declared before `sales`: members are initialised in the order of their declaration,
  // and the initialiser of `sales` seeds its rows through this world.
  RouteWorld world;
  // South is stored twice on purpose. A key of North or East finds one row, so an update of it
  // reports 1 affected, while a key of South finds two and ends in the refusal for a key that is
  // not unique.
  std::uint64_t sales = Seed(world).dataset(
      "Sales", {"Region:text", "Amount:number"},
      {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})", R"({"Region":"South","Amount":3})",
       R"({"Region":"East","Amount":4})"});

  // Puts the action into the schema through the engine instead of the PUT route, so these tests
  // don't depend on the save route's checks or on the id it would assign.
  RunTablesWorld() {
    core::WriteAction fix;
    fix.action_id = "0123456789abcdef0123456789abcdef";
    fix.name = "Fix";
    fix.operation = core::WriteOperation::Update;
    fix.target = core::QvqlTarget{"UPDATE Sales SET Amount = @amount WHERE Region = @region"};
    // @region is filled from a sent row's `key` object and @amount from its `new` object. For
    // `kOneRow` the statement therefore sets Amount to 10 where Region is North.
    fix.bindings = {core::Binding{"@region", core::BindingValueSource::Key, "Region", {}, {}, {}, {}},
                    core::Binding{"@amount", core::BindingValueSource::New, "Amount", {}, {}, {}, {}}};
    fix.keys = {"Region"};
    // Has to be the user the claim acts for: an action written by somebody else is refused with
    // `authorNotYou` before a row runs.
    fix.author_user_id = 1;
    auto saved = world.run(engine::update_dataset_schema(
        *world.state.engine, 7, sales, [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
          schema.writeback = core::WritebackSettings{{"Region"}, {fix}};
          return {};
        }));
    // A non-fatal check, because the fatal ASSERT macros return from the function they stand in
    // and so cannot be used in a constructor.
    EXPECT_TRUE(saved) << saved.error().to_string();
  }
  [[nodiscard]] std::string target(std::string_view query = "?owner=7") const {
    return fmt::format("/v1/datasets/{}/writeback/run{}", sales, query);
  }
  [[nodiscard]] Headers claim() const { return RouteWorld::local_writeback(7, sales); }
  // A failed read also gives 0, so the expectation inside is what tells an empty audit from one
  // that could not be read.
  [[nodiscard]] std::size_t audited() {
    auto page = world.run(engine::read_writeback_audit(*world.state.engine, 7, sales, {}, std::nullopt, 100));
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->entries.size() : 0;
  }
};

// North is a key of exactly one row, so a run that gets through answers `ok` with 1 affected. The
// body limit test also pads this text up to its size.
constexpr std::string_view kOneRow = R"({"rows":[{"rowIndex":1,"kind":"update","key":{"Region":"North"},"new":{"Amount":10}}]})";
constexpr std::string_view kOnlyDelegations =
    R"(403 {"error":"writeback","message":"only a write-back delegation, on the internal listener, can run a write )"
    R"(action","code":"writeback"})";

TEST(WritebackRunTables, OnlyAWritebackClaimInItsWorkspaceForItsDatasetRunsAndRefusalsWriteNothing) {
  RunTablesWorld w;
  // The launch key with the front end's header but no claim: the header alone must not turn a
  // caller into a write-back run.
  Headers service = RouteWorld::launch_key();
  service.emplace_back("x-requested-with", "qzd");
  // A local claim is judged as it is read, so its own sentence comes before the route layer's.
  const std::string kOwnWorkspace =
      R"(403 {"error":"writeback","message":"this local write-back run works only in workspace 7: send ?owner=7",)"
      R"("code":"writeback"})";
  // A valid claim less this one header, so that its refusal can only come from the header check.
  Headers no_front_end = w.claim();
  std::erase_if(no_front_end, [](const auto& header) { return header.first == "x-requested-with"; });
  struct Case {
    std::string what;
    Headers headers;
    std::string target;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"the launch key alone", RouteWorld::launch_key(), w.target(), std::string(kOnlyDelegations)},
      {"the write-back service", service, w.target(), std::string(kOnlyDelegations)},
      {"nothing", {}, w.target(), R"(401 {"error":"missing","message":"no report session (cookie) or token"})"},
      {"a claim without owner", w.claim(), w.target(""), kOwnWorkspace},
      {"a claim in another workspace", w.claim(), w.target("?owner=8"), kOwnWorkspace},
      {"a claim without the front end's header", no_front_end, w.target(),
       R"(403 {"error":"writeback","message":"a local write-back run needs x-requested-with: qzd","code":"writeback"})"},
      {"a claim for another dataset", RouteWorld::local_writeback(7, w.sales + 1), w.target(),
       R"(403 {"error":"writeback","message":"a local write-back claim runs only its own dataset's write action",)"
       R"("code":"writeback"})"},
  };
  // These callers need signed credentials. Where the world cannot mint them, the seven cases above
  // still run.
  if (RouteWorld::can_mint()) {
    // The highest role in the right workspace is still refused: a role does not stand in for a
    // claim.
    cases.push_back({"the workspace's owner", w.world.person(31, {test::member_of(7, AccountRole::Owner)}), w.target(),
                     std::string(kOnlyDelegations)});
    cases.push_back({"an admin without a claim", w.world.person(32, {test::member_of(7, AccountRole::Admin)}),
                     w.target(), std::string(kOnlyDelegations)});
    cases.push_back({"a public link", test::session_cookie(w.world.mint_link(7, 9)), w.target(),
                     R"(403 {"error":"forbidden","message":"a public link can only view its report"})"});
    const std::string signed_delegation =
        w.world.mint_all({core::json::Object{{"typ", "writeback-delegation"}, {"sub", "1"}}}).front();
    // The ellipsis is written as an escape, which a raw string would keep as plain characters, so
    // the second half is an ordinary literal with its quotes escaped.
    cases.push_back({"a signed write-back delegation", {{"authorization", "Bearer " + signed_delegation}}, w.target(),
                     R"(403 {"error":"writeback","message":"a write-back delegation is accepted only on the internal )"
                     "listener (/internal/v1/\u2026)\",\"code\":\"writeback\"}"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sampled anew for each case, so the comparison below covers this one request and not what
    // seeding or earlier cases read.
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.world.serve("POST", c.target, test::with_json(c.headers), std::string(kOneRow))), c.answer);
    EXPECT_EQ(w.world.reads(), reads) << "refused before the dataset is read";
  }
  EXPECT_EQ(w.audited(), 0U);
  // The same path and row succeed under the proper claim, which shows that the refusals above were
  // about the caller and not about a bad target or body.
  EXPECT_EQ(shown(w.world.http("POST", w.target(), test::with_json(w.claim()), std::string(kOneRow))),
            R"(200 {"receipts":[{"rowIndex":1,"outcome":"ok","affected":1,"message":""}]})");
  EXPECT_EQ(w.audited(), 1U);
}

// The path's dataset is checked against the claim before the path is parsed, so an id that is no
// number meets the claim's refusal, not the path extractor's.
TEST(WritebackRunTables, TheExtractorsRefuseInTheirOrderAndTheBodyLimitIsSixteenMebibytes) {
  RunTablesWorld w;
  const Headers json = test::with_json(w.claim());
  // Starts from the bare claim and not from `json`, so that text/plain is the content type this
  // request is given.
  Headers plain = w.claim();
  plain.emplace_back("content-type", "text/plain");
  struct Case {
    std::string what;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // The expected columns can be counted by hand: in the body with trailing text the object takes
  // 11 characters and a space follows, so the stray x is column 13. In `{"rows":5}` the 5 is
  // column 9.
  const std::vector<Case> cases = {
      {"an id that is no number", "/v1/datasets/abc/writeback/run?owner=7", json, std::string(kOneRow),
       R"(403 {"error":"writeback","message":"a local write-back claim runs only its own dataset's write action",)"
       R"("code":"writeback"})"},
      {"text/plain", w.target(), plain, std::string(kOneRow),
       "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", w.target(), json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"text after the object", w.target(), json, R"({"rows":[]} x)",
       "400 Failed to parse the request body as JSON: trailing characters at line 1 column 13"},
      {"no rows", w.target(), json, "{}",
       "422 Failed to deserialize the JSON body into the target type: missing field `rows` at line 1 column 2"},
      {"rows that are no list", w.target(), json, R"({"rows":5})",
       "422 Failed to deserialize the JSON body into the target type: rows: invalid type: integer `5`, expected a "
       "sequence at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.world.serve("POST", c.target, c.headers, c.body)), c.answer);
    // Holds for the malformed bodies too: the body is decoded before the dataset is looked up in
    // the store.
    EXPECT_EQ(w.world.reads(), reads);
  }
  // The PUT route for the settings differs here: it answers 400 to a repeated owner.
  EXPECT_EQ(shown(w.world.serve("POST", w.target("?owner=7&owner=7"), json, R"({"rows":[]})")),
            R"(200 {"receipts":[]})")
      << "the route reads no query record: a repeated owner naming the claim's workspace is taken";
  EXPECT_EQ(shown(w.world.serve("POST", w.target(), json, R"({"rows":[],"other":5} )" "\r\n\t")),
            R"(200 {"receipts":[]})")
      << "other members and trailing white space are taken";

  // 16 × 1024 × 1024 bytes.
  constexpr std::size_t kLimit = 16'777'216;
  std::string body(kOneRow);
  // The blanks go in before the closing brace, where JSON allows white space, so the padded body
  // still holds the same one row and is exactly `kLimit` bytes long.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(shown(w.world.http("POST", w.target(), json, body)),
            R"(200 {"receipts":[{"rowIndex":1,"outcome":"ok","affected":1,"message":""}]})");
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(w.world.serve("POST", w.target(), json, body)),
            "413 Failed to buffer the request body: length limit exceeded");
  // The one entry belongs to the body of exactly the limit. The refused requests and the runs with
  // an empty list of rows leave none.
  EXPECT_EQ(w.audited(), 1U);
}

// Every outcome a run's rows can end in but a row-access one: a change, a key no row has, a row
// whose script cannot be built, a key of two rows and the row after it.
TEST(WritebackRunTables, ARunsReceiptsEqualTheirGolden) {
  RunTablesWorld w;
  // The two-row key has to come this late, as a row after it is only skipped. East keeps its
  // stored 4 throughout: row 2 has no usable number, row 3 is a delete and row 5 follows the stop.
  const std::string body =
      R"({"rows":[{"rowIndex":0,"kind":"update","key":{"Region":"North"},"new":{"Amount":10}},)"
      R"({"rowIndex":1,"kind":"update","key":{"Region":"Nowhere"},"new":{"Amount":1}},)"
      R"({"rowIndex":2,"kind":"update","key":{"Region":"East"},"new":{"Amount":"many"}},)"
      R"({"rowIndex":3,"kind":"delete","key":{"Region":"East"}},)"
      R"({"rowIndex":4,"kind":"update","key":{"Region":"South"},"new":{"Amount":7}},)"
      R"({"rowIndex":5,"kind":"update","key":{"Region":"East"},"new":{"Amount":8}}]})";
  test::expect_golden_answer("writeback_run_receipts.json",
                             w.world.http("POST", w.target(), test::with_json(w.claim()), body));
  // Six rows were sent and the delete gets no entry, which leaves five. The skipped last row is
  // counted, since a row that never ran is audited as well.
  EXPECT_EQ(w.audited(), 5U) << "the delete row is not the action's operation";
}

}  // namespace tabrix::api::writeback_run_tables_test
