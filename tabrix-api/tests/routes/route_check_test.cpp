// The route check over credentials made in process (every kind, including those this listener
// never makes): the policy's refusals in each kind's words, the raw workspace reading and the cell
// rule, the workspace binding of Ask tokens, write-back delegations and named grants, the
// scheduler-only policy, and what a handler reads back: the credential, the acting person and the
// mismatch that is logged once.

#include "routes/route_check.hpp"

#include <gtest/gtest.h>

#include "credentials/auth_error.hpp"
#include "http/app_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using K = CredentialKind;

// Without arguments no cell is served and no scheduler key is set, so a test that calls it bare
// meets neither the cell rule nor the key rule. The key must be set before the settings are moved,
// since they are shared as const afterwards.
CredentialServices services_with(std::optional<std::string> served_cell = std::nullopt,
                                 std::optional<std::string> scheduler_key = std::nullopt) {
  ServerSettings settings;
  settings.scheduler_key = std::move(scheduler_key);
  CredentialServices out;
  out.settings = std::make_shared<const ServerSettings>(std::move(settings));
  out.claims = auth::set_served_cell({}, served_cell);
  return out;
}

// A person: member of 7 in cell "eu" and of 5 in cell "us", editor of 9 through `tenants` alone.
core::Principal cell_member() {
  // Workspace 9 is listed in `tenants` but has no membership, so no cell is known for it. The cell
  // test needs this to tell "lives in another cell" (5) from "names no cell" (9).
  core::Principal p;
  p.user_id = 42;
  p.tenants = {9};
  p.memberships = {{7, core::AccountRole::Editor, std::nullopt, false, "eu"},
                   {5, core::AccountRole::Viewer, std::nullopt, false, "us"}};
  return p;
}

// Without a workspace the person carries no Ask scope at all. An AskToken made from such a person
// is bound to workspace 0, as the binding test shows.
core::Principal asking_in(std::optional<std::uint64_t> workspace) {
  core::Principal p = cell_member();
  if (workspace) p.ask = core::AskScope{11, *workspace, {}, false, std::nullopt};
  return p;
}

// The workspace is the one value that varies; the binding test compares it with the one named in
// the request's query.
core::WritebackDelegation run_in(std::uint64_t workspace) {
  return {1, workspace, 4, "0123456789abcdef0123456789abcdef", 42, "", ""};
}

// What the check gives, as a test compares it.
std::string checked(const CredentialServices& services, const CredentialPolicy& policy, CredentialOutcome outcome,
                    std::string_view target = "/v1/x") {
  // The result has three shapes: an error becomes its status and body, an empty optional becomes
  // "none", and a credential becomes the position of its kind in the variant. The expected numbers
  // therefore follow the order of the alternatives: Person is 0, AskToken 4, Scheduler 8.
  // Inserting or reordering a kind changes them.
  auto r = check_route_credential(services, policy, std::move(outcome), target);
  if (!r) return std::to_string(r.error().status) + " " + r.error().body_text();
  if (!*r) return "none";
  return "pass kind=" + std::to_string((*r)->index());
}

// An entry's second value is the scope text that a named grant must carry. For a person it stays
// empty, as there is no scope to compare.
constexpr PolicyEntry kRunsGrant[] = {{K::NamedServiceGrant, "runs"}, {K::Person, {}}};
constexpr CredentialPolicy kRunsPolicy{kRunsGrant, "forbidden", kWrongCredential, false};
// With the scheduler as the sole kind, a missing or expired credential is answered as a scheduler
// route, with 404 or the key's 403, and not with a token's 401.
constexpr PolicyEntry kSchedulerKind[] = {{K::Scheduler, {}}};
constexpr CredentialPolicy kSchedulerOnly{kSchedulerKind, "forbidden", kWrongCredential, false};
constexpr PolicyEntry kPersonKind[] = {{K::Person, {}}};
// The final flag marks a route that authenticates itself. Here it is combined with a list of
// kinds, where SELF_AUTHENTICATED takes any kind.
constexpr CredentialPolicy kSelfWithKinds{kPersonKind, "forbidden", kWrongCredential, true};
// The policy's own code and message differ from the usual ones, so a test can see both arrive in
// the answer.
constexpr CredentialPolicy kLimitsPolicy{kPersonKind, "limits", "this route takes persons only", false};

// Whole answers are compared as text, so a change in the wording, the order of JSON keys or the
// status breaks the tests that use these.
const std::string kMissing = R"(401 {"error":"missing","message":"no report session (cookie) or token"})";
const std::string kExpired = R"(401 {"error":"expired","message":"token expired"})";

// Some kinds bring their own refusal whatever the policy says, such as a link, an embed, an Ask or
// a named grant. Others, such as Unattributed and Scheduler, get the policy's code and message.
TEST(RouteCheck, KindsThatAreNotTakenAreRefusedInTheirOwnWords) {
  const CredentialServices services = services_with();
  // An ApiError is one of the possible outcomes: the credential was already refused before the
  // check, which hands that 401 on and does not turn it into "missing".
  const ApiError expired = token_error_response(auth::TokenError::expired());
  const struct {
    std::string_view what;
    const CredentialPolicy& policy;
    CredentialOutcome outcome;
    std::string shown;
  } rows[] = {
      {"nothing presented", DEFAULT_POLICY, NoCredential{}, kMissing},
      {"a refusal passes unchanged", DEFAULT_POLICY, expired, kExpired},
      {"a person", DEFAULT_POLICY, RequestCredential(credential::Person{cell_member()}), "pass kind=0"},
      {"a link on a person route", DEFAULT_POLICY, RequestCredential(credential::PublicLink{cell_member()}),
       R"(403 {"error":"forbidden","message":"a public link can only view its report"})"},
      {"a link on a link route", LINK_READERS, RequestCredential(credential::PublicLink{cell_member()}), "pass kind=1"},
      {"an embed", LINK_READERS, RequestCredential(credential::EmbeddedReport{cell_member()}),
       R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})"},
      {"an Ask", REPORT_READERS, RequestCredential(credential::AskToken{asking_in(7), false}),
       R"(403 {"error":"delegation","message":"an Ask Quorvia token can only read data through the query routes",)"
       R"("code":"delegation"})"},
      {"a write-back run", QUERY_CALLERS, RequestCredential(credential::WritebackDelegation{cell_member(), run_in(7), true}),
       R"(403 {"error":"writeback","message":"a write-back token can only run or record a dataset's write actions",)"
       R"("code":"writeback"})"},
      {"a person on the write-back run route", WRITEBACK_DELEGATION, RequestCredential(credential::Person{cell_member()}),
       R"(403 {"error":"writeback","message":"only a write-back delegation, on the internal listener, can run a )"
       R"(write action","code":"writeback"})"},
      {"the launch key on the write-back run route", WRITEBACK_DELEGATION,
       RequestCredential(credential::ServiceGrant{cell_member()}),
       R"(403 {"error":"writeback","message":"only a write-back delegation, on the internal listener, can run a )"
       R"(write action","code":"writeback"})"},
      {"the launch key on the write-back service routes", WRITEBACK_SERVICE,
       RequestCredential(credential::ServiceGrant{cell_member()}), "pass kind=3"},
      {"another policy code goes into the details", kLimitsPolicy, RequestCredential(credential::Unattributed{}),
       R"(403 {"error":"limits","message":"this route takes persons only","code":"limits"})"},
      {"the forbidden code does not", DEFAULT_POLICY, RequestCredential(credential::Scheduler{}),
       R"(403 {"error":"forbidden","message":"this route doesn't take that credential"})"},
      {"a grant quotes its own scope text", DEFAULT_POLICY,
       RequestCredential(credential::NamedServiceGrant{"Support Copies", 7, {}}),
       R"(403 {"error":"grant","message":"a service grant for 'Support Copies' is not for this route"})"},
      {"a grant of the named scope", kRunsPolicy, RequestCredential(credential::NamedServiceGrant{"runs", 7, {}}),
       "pass kind=6"},
      {"a grant of another known scope", kRunsPolicy,
       RequestCredential(credential::NamedServiceGrant{"reports", 7, {}}),
       R"(403 {"error":"grant","message":"a service grant for 'reports' is not for this route"})"},
      {"scopes match case and all", kRunsPolicy, RequestCredential(credential::NamedServiceGrant{"Runs", 7, {}}),
       R"(403 {"error":"grant","message":"a service grant for 'Runs' is not for this route"})"},
      {"an unknown scope is '?', which no entry names", kRunsPolicy,
       RequestCredential(credential::NamedServiceGrant{"?", 7, {}}),
       R"(403 {"error":"grant","message":"a service grant for '?' is not for this route"})"},
  };
  // The default target names no workspace and no cell is served, so the kind decides these rows.
  // The Ask on REPORT_READERS shows the order: it gets the kind's refusal, not the request to send
  // ?owner=7.
  for (const auto& row : rows) EXPECT_EQ(checked(services, row.policy, row.outcome), row.shown) << row.what;
}

// Such a route has to see requests whose credential failed, so an earlier refusal must not end
// them here. The expired token comes through as "none", just like no credential.
TEST(RouteCheck, RoutesThatAuthenticateThemselves) {
  const CredentialServices services = services_with();
  const ApiError expired = token_error_response(auth::TokenError::expired());
  const RequestCredential link = credential::PublicLink{cell_member()};
  // No kinds at all: every credential passes unchanged; nothing and refusals reach it as none.
  EXPECT_EQ(checked(services, SELF_AUTHENTICATED, expired), "none");
  EXPECT_EQ(checked(services, SELF_AUTHENTICATED, NoCredential{}), "none");
  EXPECT_EQ(checked(services, SELF_AUTHENTICATED, link), "pass kind=1");
  EXPECT_EQ(checked(services, SELF_AUTHENTICATED, RequestCredential(credential::Scheduler{})), "pass kind=8");
  // With kinds: what it does not list is dropped rather than refused.
  EXPECT_EQ(checked(services, kSelfWithKinds, expired), "none");
  EXPECT_EQ(checked(services, kSelfWithKinds, NoCredential{}), "none");
  // The same link passes under SELF_AUTHENTICATED as kind 1. Here the list names Person alone, so
  // the handler sees no credential.
  EXPECT_EQ(checked(services, kSelfWithKinds, link), "none");
  EXPECT_EQ(checked(services, kSelfWithKinds, RequestCredential(credential::Person{cell_member()})), "pass kind=0");
}

// The workspace is read from the query text as it stands: `owner` first, then `tenant` if `owner`
// gives no number. The cell of that workspace in the person's memberships is then compared with
// the served cell.
TEST(RouteCheck, TheRawWorkspaceParameterAndTheCellRule) {
  const CredentialServices served = services_with("eu");
  const std::string us = R"(403 {"error":"cell","message":"this workspace lives in cell 'us', not in this Report )"
                         R"(API's cell 'eu'","code":"cell"})";
  // A different message from the one above: the person has workspace 9, but without a cell, so the
  // answer can't say where it lives.
  const std::string none = R"(403 {"error":"cell","message":"the token names no cell for this workspace; this )"
                           R"(Report API serves cell 'eu'","code":"cell"})";
  // The first `owner` wins, so owner=7&owner=5 reads 7 and passes. Empty, "abc", "-5" and
  // 18446744073709551616, one more than 64 bits hold, are no number, so `tenant` is read. "+5"
  // reads as 5. "%35" is not decoded to "5", so no workspace is named and the cell rule has
  // nothing to compare.
  const std::pair<std::string_view, std::string> rows[] = {
      {"/v1/x", "pass kind=0"},
      {"/v1/x?owner=7", "pass kind=0"},
      {"/v1/x?owner=5", us},
      {"/v1/x?owner=abc&tenant=5", us},
      {"/v1/x?owner=7&owner=5", "pass kind=0"},
      {"/v1/x?owner=+5", us},
      {"/v1/x?owner=-5&tenant=7", "pass kind=0"},
      {"/v1/x?owner=&tenant=5", us},
      {"/v1/x?owner=7&tenant=5", "pass kind=0"},
      {"/v1/x?owner=%35", "pass kind=0"},
      {"/v1/x?tenant=9", none},
      {"/v1/x?owner=18446744073709551616&tenant=5", us},
  };
  for (const auto& [target, shown] : rows)
    EXPECT_EQ(checked(served, DEFAULT_POLICY, RequestCredential(credential::Person{cell_member()}), target), shown) << target;
  // Without a served cell every workspace passes; a named grant is held to its person's cells.
  EXPECT_EQ(checked(services_with(), DEFAULT_POLICY, RequestCredential(credential::Person{cell_member()}), "/v1/x?owner=5"),
            "pass kind=0");
  // The grant is for workspace 5 and the request names 5, so scope and binding both agree. The
  // refusal comes from its person, whose membership puts 5 in cell "us".
  EXPECT_EQ(checked(served, kRunsPolicy, RequestCredential(credential::NamedServiceGrant{"runs", 5, cell_member()}),
                    "/v1/x?owner=5"),
            us);
  // The same grant without a person has no memberships to look in, so the cell rule does not apply
  // and the grant passes.
  EXPECT_EQ(checked(served, kRunsPolicy, RequestCredential(credential::NamedServiceGrant{"runs", 5, {}}),
                    "/v1/x?owner=5"),
            "pass kind=6");
}

// An Ask token and a write-back delegation must have their workspace named in the query, and
// leaving it out is refused like a wrong one. A named grant may leave it out, but may not name
// another.
TEST(RouteCheck, CredentialsBoundToAWorkspace) {
  const CredentialServices services = services_with();
  // The `local` flag changes how the refusal names the credential, not whether it is refused.
  auto ask = [](std::optional<std::uint64_t> workspace, bool local) {
    return RequestCredential(credential::AskToken{asking_in(workspace), local});
  };
  // The code appears twice in these bodies, as the error and again as a detail. The named grant's
  // refusal has no such detail, so its row spells the body out.
  auto refused = [](std::string_view code, std::string_view message) {
    return "403 {\"error\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\",\"code\":\"" +
           std::string(code) + "\"}";
  };
  // The run is bound to workspace 3. The 4 in the paths below is the dataset, which must not count
  // as the workspace.
  const RequestCredential run = credential::WritebackDelegation{cell_member(), run_in(3), false};
  const RequestCredential grant = credential::NamedServiceGrant{"runs", 7, {}};
  // `tenant` names the workspace as well as `owner` does, so ?tenant=3 passes for an Ask in 3. An
  // Ask without a scope counts as workspace 0, yet no parameter is not the same as 0: "/v1/query"
  // is refused and "?owner=0" passes.
  const struct {
    const CredentialPolicy& policy;
    RequestCredential credential;
    std::string_view target;
    std::string shown;
  } rows[] = {
      {QUERY_CALLERS, ask(3, false), "/v1/query", refused("delegation", "an Ask Quorvia token works only in workspace 3: send ?owner=3")},
      {QUERY_CALLERS, ask(3, true), "/v1/query", refused("delegation", "a local Ask works only in workspace 3: send ?owner=3")},
      {QUERY_CALLERS, ask(3, true), "/v1/query?owner=4", refused("delegation", "a local Ask works only in workspace 3: send ?owner=3")},
      {QUERY_CALLERS, ask(3, false), "/v1/query?owner=3", "pass kind=4"},
      {QUERY_CALLERS, ask(3, false), "/v1/query?tenant=3", "pass kind=4"},
      {QUERY_CALLERS, ask(std::nullopt, false), "/v1/query", refused("delegation", "an Ask Quorvia token works only in workspace 0: send ?owner=0")},
      {QUERY_CALLERS, ask(std::nullopt, false), "/v1/query?owner=0", "pass kind=4"},
      {WRITEBACK_DELEGATION, run, "/v1/datasets/4/writeback/run", refused("writeback", "this write-back delegation works only in workspace 3: send ?owner=3")},
      {WRITEBACK_DELEGATION, run, "/v1/datasets/4/writeback/run?owner=4", refused("writeback", "this write-back delegation works only in workspace 3: send ?owner=3")},
      {WRITEBACK_DELEGATION, run, "/v1/datasets/4/writeback/run?owner=3", "pass kind=5"},
      {kRunsPolicy, grant, "/v1/runs", "pass kind=6"},
      {kRunsPolicy, grant, "/v1/runs?owner=7", "pass kind=6"},
      {kRunsPolicy, grant, "/v1/runs?owner=8", R"(403 {"error":"grant","message":"the service grant is for another workspace"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(checked(services, row.policy, row.credential, row.target), row.shown) << row.target;
}

// A server without a scheduler key answers as if the route did not exist, so a caller can't tell
// that it is there. Once a key is set, the answer speaks of the key instead.
TEST(RouteCheck, SchedulerOnlyRoutes) {
  const ApiError expired = token_error_response(auth::TokenError::expired());
  const std::string not_found = R"(404 {"error":"notFound","message":"no such route"})";
  const std::string wrong_key = R"(403 {"error":"forbidden","message":"the scheduler key is missing or wrong"})";
  // The first pair spells out its type because the element type of the list can't be deduced from
  // the bare braces after it. An unset key and an empty key must behave alike.
  for (const auto& [key, refusal] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, not_found},
                                     {"", not_found},
                                     {"s3cret", wrong_key}}) {
    const CredentialServices services = services_with(std::nullopt, key);
    EXPECT_EQ(checked(services, kSchedulerOnly, NoCredential{}), refusal);
    EXPECT_EQ(checked(services, kSchedulerOnly, expired), refusal);
    // The route check goes by the kind alone and passes the scheduler under all three settings.
    // Comparing the key itself belongs to check_scheduler_key, tested below.
    EXPECT_EQ(checked(services, kSchedulerOnly, RequestCredential(credential::Scheduler{})), "pass kind=8");
    // A person is a credential of the wrong kind and not a missing one, so the answer is the
    // policy's 403 even where no key is set.
    EXPECT_EQ(checked(services, kSchedulerOnly, RequestCredential(credential::Person{cell_member()})),
              R"(403 {"error":"forbidden","message":"this route doesn't take that credential"})");
  }

  ServerSettings keyed;
  keyed.scheduler_key = "s3cret";
  // Adds the values under one header name in the order given, so a test can send the header not at
  // all, once or repeatedly.
  auto key_check = [&](const ServerSettings& settings, std::vector<std::string> values) -> std::string {
    http::Fields fields;
    for (std::string& v : values) fields.add("X-Scheduler-Key", std::move(v));
    auto r = check_scheduler_key(settings, fields);
    return r ? "ok" : std::to_string(r.error().status) + " " + r.error().body_text();
  };
  EXPECT_EQ(key_check(keyed, {"s3cret"}), "ok");
  // Of repeated headers the first counts: "s3cret" before "other" passes, and the reverse order in
  // the list below is refused.
  EXPECT_EQ(key_check(keyed, {"s3cret", "other"}), "ok");
  // The key must match in full. The values differ by a missing last letter, a trailing space, or
  // the case of the first or the last letter, so a comparison that stops early or trims would show
  // up here.
  for (const std::vector<std::string>& values : std::vector<std::vector<std::string>>{
           {}, {"s3cre"}, {"s3cret "}, {"S3cret"}, {"s3creT"}, {""}, {"other", "s3cret"}})
    EXPECT_EQ(key_check(keyed, values), wrong_key) << (values.empty() ? "(none)" : values.front());
  EXPECT_EQ(key_check(ServerSettings{}, {"s3cret"}), not_found);
  ServerSettings empty;
  empty.scheduler_key = "";
  // An empty key means that none is set. If it were compared like any other, an empty header would
  // match it and pass.
  EXPECT_EQ(key_check(empty, {""}), not_found);
}

// Token errors answer 401, except the cell error, which is 403 and repeats its code as a detail,
// just as the cell rule of the route check does.
TEST(RouteCheck, TokenErrorsAsAnswers) {
  using auth::TokenError;
  // "malformed" and "invalid" share the error code "invalid" and differ in the message alone, so a
  // client that goes by the code can't tell them apart.
  const std::pair<TokenError, std::string> rows[] = {
      {TokenError::missing(), kMissing},
      {TokenError::malformed("no dots"), R"(401 {"error":"invalid","message":"malformed token: no dots"})"},
      {TokenError::unknown_key("k9"), R"(401 {"error":"unknownKey","message":"token signed by unknown key 'k9'"})"},
      {TokenError::invalid("bad"), R"(401 {"error":"invalid","message":"invalid token: bad"})"},
      {TokenError::expired(), kExpired},
      {TokenError::stale(), R"(401 {"error":"stale","message":"token is stale; fetch a new one"})"},
      {TokenError::cell("elsewhere"), R"(403 {"error":"cell","message":"elsewhere","code":"cell"})"},
  };
  for (const auto& [error, shown] : rows) {
    const ApiError answer = token_error_response(error);
    EXPECT_EQ(std::to_string(answer.status) + " " + answer.body_text(), shown);
  }
}

// A request of a route, with `credential` as the one that passed.
struct Routed {
  // The credential starts empty, as no check has run yet. The acting person test sets it by hand;
  // the route layer test lets admit_route_request fill it.
  explicit Routed(const CredentialPolicy& policy = DEFAULT_POLICY)
      : request{head, "/x", {}, body, 0, policy, engine::ReadScope::for_request(), std::nullopt} {}
  // `head` and `body` must stay declared before `request`: members are initialized in the order of
  // declaration, and `request` is built from both.
  http::Request head{"GET", "/v1/x", 11, {}};
  http::MemoryBody body;
  RouteRequest request;
};

// No credential at all is the caller's case: 401 and no log. A credential without a person means
// that the route's policy admitted a kind its handler can't use, so the answer is 500 and an error
// is logged.
TEST(ActingPerson, ThePersonOfEachKindAndTheMismatchLoggedOnce) {
  // An id other than 42 proves that the grant's own person is returned.
  core::Principal five;
  five.user_id = 5;
  const struct {
    std::optional<RequestCredential> credential;
    std::string shown;
    std::size_t logged;
  } rows[] = {
      {std::nullopt, kMissing, 0},
      {RequestCredential(credential::Person{cell_member()}), "42", 0},
      {RequestCredential(credential::AskToken{asking_in(7), true}), "42 asking in 7", 0},
      {RequestCredential(credential::WritebackDelegation{cell_member(), run_in(7), true}), "42", 0},
      {RequestCredential(credential::NamedServiceGrant{"runs", 7, five}), "5", 0},
      {RequestCredential(credential::NamedServiceGrant{"runs", 7, {}}),
       R"(500 {"error":"internal","message":"this route has no person to act as"})", 1},
      {RequestCredential(credential::Unattributed{}),
       R"(500 {"error":"internal","message":"this route has no person to act as"})", 1},
      {RequestCredential(credential::Scheduler{}),
       R"(500 {"error":"internal","message":"this route has no person to act as"})", 1},
  };
  for (const auto& row : rows) {
    // A new capture for each row, made before the call, keeps the events of one row out of the
    // next row's count.
    core::trace::test::CaptureEvents capture;
    Routed routed;
    routed.request.credential = row.credential;
    const auto person = acting_person(routed.request);
    std::string shown = person ? std::to_string(person->user_id) : std::to_string(person.error().status) + " " +
                                                                      person.error().body_text();
    // The Ask scope must stay on the person that a handler gets, or the limit to one workspace
    // would be lost after the check.
    if (person && person->ask) shown += " asking in " + std::to_string(person->ask->tenant_id);
    EXPECT_EQ(shown, row.shown);
    const auto events = capture.events();
    // This stops the test on a wrong count, because the lines below read events[0].
    ASSERT_EQ(events.size(), row.logged) << row.shown;
    if (row.logged == 1) {
      EXPECT_EQ(events[0].level, core::trace::Level::Error);
      EXPECT_EQ(events[0].target, "tabrix_api::auth");
      EXPECT_EQ(events[0].message, "a route's declared credentials don't match its handler");
      EXPECT_EQ(events[0].fields, std::vector<std::string>{"what"});
      EXPECT_EQ(std::get<std::string>(events[0].values[0]), "person to act as");
    }
  }
}

TEST(RouteLayer, APassFillsTheReaderCellOnceAndKeepsTheCredential) {
  const CredentialServices services = services_with();
  Routed routed;
  // admit_route_request returns an answer when it refuses and nothing when the request may go on,
  // so an empty result is the pass.
  ASSERT_FALSE(admit_route_request(services, routed.request, RequestCredential(credential::Person{cell_member()})));
  ASSERT_TRUE(routed.request.credential);
  EXPECT_EQ(credential_kind(*routed.request.credential), K::Person);
  // The cell holds a pointer that is null until a reader is set, so it is asserted before the next
  // line reads through it.
  ASSERT_TRUE(routed.request.scope.reader->get());
  EXPECT_EQ(routed.request.scope.reader->get()->user_id, 42u);
  // The cell is filled once: a later person does not replace the reader.
  core::Principal other;
  other.user_id = 6;
  // False reports that the cell was already filled; the next line checks that user 42 is still
  // there and not 6.
  EXPECT_FALSE(set_request_principal(routed.request.scope, other));
  EXPECT_EQ(routed.request.scope.reader->get()->user_id, 42u);

  Routed refused;
  const auto answer = admit_route_request(services, refused.request, NoCredential{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  // A refusal must leave the request as it was: neither a credential nor a reader may remain for
  // later code to act on.
  EXPECT_FALSE(refused.request.credential);
  EXPECT_EQ(refused.request.scope.reader->get(), nullptr);

  // A credential without a person passes and leaves the cell empty.
  Routed unattributed(SELF_AUTHENTICATED);
  // The policy comes from the request itself. SELF_AUTHENTICATED is used because DEFAULT_POLICY
  // does not take this kind.
  ASSERT_FALSE(admit_route_request(services, unattributed.request, RequestCredential(credential::Unattributed{})));
  ASSERT_TRUE(unattributed.request.credential);
  EXPECT_EQ(credential_kind(*unattributed.request.credential), K::Unattributed);
  EXPECT_EQ(unattributed.request.scope.reader->get(), nullptr);
}

TEST(Credentials, KindsPersonsAndServiceNames) {
  core::Principal five;
  five.user_id = 5;
  EXPECT_EQ(credential_kind(RequestCredential(credential::WritebackDelegation{})), K::WritebackDelegation);
  // Null stands for "no person", whether the kind never has one, like the scheduler, or a named
  // grant was made without one. Callers must test for it.
  EXPECT_EQ(credential_person(RequestCredential(credential::Scheduler{})), nullptr);
  EXPECT_EQ(credential_person(RequestCredential(credential::NamedServiceGrant{"runs", 7, {}})), nullptr);
  // The result is read within the same expression because the credential is a temporary that ends
  // with it; a pointer kept for later could dangle.
  EXPECT_EQ(credential_person(RequestCredential(credential::NamedServiceGrant{"runs", 7, five}))->user_id, 5u);
  EXPECT_EQ(credential_person(RequestCredential(credential::EmbeddedReport{cell_member()}))->user_id, 42u);
  // The known names come back unchanged, so they can be compared directly with the scope text of a
  // policy entry.
  for (const std::string_view scope :
       {"runs", "reports", "query-datasets", "writeback", "zororuds", "support-copies", "directory"})
    EXPECT_EQ(canonical_service_name(scope), scope);
  // Anything else becomes "?", including a known name in another case, with a trailing space or
  // with an underscore for the hyphen. "?" maps to itself, so applying the function twice does no
  // harm.
  for (const std::string_view scope : {"", "Runs", "runs ", "support_copies", "?"})
    EXPECT_EQ(canonical_service_name(scope), "?") << scope;
}

}  // namespace
}  // namespace tabrix::api
