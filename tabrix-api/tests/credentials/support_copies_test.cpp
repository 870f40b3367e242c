// The support-copy grant check end to end: grants signed by Node's crypto (ES256, keys made fresh
// for each run) checked against a trust store that reads its blob from a document store.
#include "credentials/support_copies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/read_failing_store.hpp"
#include "tabrix-testing/token_signer.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
namespace json = core::json;

// The fixture's clock stands at this second, and the revocation in SetUp spells the same instant
// as text, so the two must be changed together.
constexpr std::int64_t kNow = 1'900'000'000;  // 2030-03-17T17:46:40Z
// Sixty seconds before kNow, so the grants are already issued when checked, and old enough for a
// revocation dated kNow to catch them.
constexpr std::int64_t kIat = kNow - 60;
constexpr std::int64_t kWeek = 7 * 24 * 3600;

// The signing key and the key id in the header are separate fields, so a token can be signed by b
// and still claim to be ka's.
struct TokenSpec {
  std::string name;
  std::string key = "a";
  std::string kid = "ka";
  std::string payload;
};

// A grant's payload: the members given, then those of a good grant that they do not name.
std::string payload(std::string members) {
  std::string out = "{" + members;
  const std::pair<std::string_view, std::string> defaults[] = {
      {"typ", R"("support-copy")"}, {"jti", R"("j-1")"},      {"iat", std::to_string(kIat)},
      {"exp", std::to_string(kIat + 3600)}, {"sub", "7"},     {"ticketId", R"("11")"},
      {"sourceTenantId", "3"},      {"reportId", "4"},        {"targetTenantId", "5"},
  };
  // The search covers the whole text, values included, so a given value must not be spelled like a
  // default's name or that default would be left out.
  for (const auto& [key, value] : defaults) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    if (members.find(quoted) != std::string::npos) continue;
    // With no members given, out is still the lone brace, and the first default must go in without
    // a comma. With "sub":66 given, "typ" follows after one.
    if (out.size() > 1) out += ",";
    out += quoted + ":" + value;
  }
  return out + "}";
}

// Drops a member from a good grant's payload.
std::string without(std::string_view key) {
  // Dereferenced unchecked, because payload("") is a fixed text that has to parse. The named value
  // also keeps the object alive while the loop below walks it.
  json::Value v = *json::parse_value(payload(""));
  json::Object kept;
  for (const auto& [name, value] : *v.if_object())
    if (name != key) kept.insert(name, value);
  return json::to_compact(json::Value(std::move(kept)));
}

// The names are the handles that token() looks up. "same" writes its target as the text "3"
// against a numeric source 3, so the ids match only once both are read as numbers. "zero-and-same"
// breaks two rules to show which is reported first. "new-key" and "unknown-key" carry ids that the
// set-up's blob does not hold.
std::vector<TokenSpec> token_specs() {
  return {
      {"good", "a", "ka", payload("")},
      {"cell-us", "a", "ka", payload(R"("cell":"us")")},
      {"cell-eu", "a", "ka", payload(R"("cell":" eu ")")},
      {"embed", "a", "ka", payload(R"("typ":"embed")")},
      {"no-typ", "a", "ka", without("typ")},
      {"blank-jti", "a", "ka", payload(R"("jti":"   ")")},
      {"no-jti", "a", "ka", without("jti")},
      {"week", "a", "ka", payload(R"("exp":)" + std::to_string(kIat + kWeek))},
      {"same", "a", "ka", payload(R"("targetTenantId":"3")")},
      {"zero-and-same", "a", "ka", payload(R"("reportId":0,"targetTenantId":3)")},
      {"revoked", "a", "ka", payload(R"("sub":66)")},
      {"expired", "a", "ka", payload(R"("exp":)" + std::to_string(kNow - 10))},
      {"bad-iat", "a", "ka", payload(R"("iat":"x")")},
      {"bad-sub", "a", "ka", payload(R"("sub":true)")},
      {"bad-id-text", "a", "ka", payload(R"("ticketId":"T-11")")},
      {"no-target", "a", "ka", without("targetTenantId")},
      {"new-key", "b", "kb", payload("")},
      {"unknown-key", "b", "kz", payload("")},
      {"wrong-key", "b", "ka", payload("")},
  };
}

using core::test::SignedTokens;

// One Node run signs every token of the suite with key a or b; nothing when Node fails.
std::optional<SignedTokens> sign_all() {
  std::vector<core::test::TokenToSign> orders;
  for (const TokenSpec& t : token_specs())
    orders.push_back({t.name, t.key, R"({"alg":"ES256","typ":"JWT","kid":")" + t.kid + R"("})", t.payload});
  // Each key name used in token_specs() must be listed here. pem() finds the public halves under
  // the same names.
  constexpr std::string_view kKeys[] = {"a", "b"};
  return core::test::sign_with_node(kKeys, orders);
}

using store::test::ReadFailingStore;

// The signed tokens are shared by the whole suite, while the store, trust keys, clock and
// announcements are new for each test, so a blob written or a read failure switched on in one test
// does not reach the next. A test picks a token by name and passes it to check(), which runs the
// coroutine on io and returns the grant or the error.
class SupportCopyGrantCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Remembered apart from the signing result, so that SetUp can skip when Node is absent but
    // fail when Node is there and did not sign.
    has_node_ = core::test::has_program("node");
    if (has_node_) signed_ = new std::optional<SignedTokens>(sign_all());
  }
  static void TearDownTestSuite() {
    delete signed_;
    signed_ = nullptr;
  }

  void SetUp() override {
    // The skip returns from SetUp at once, which keeps the next line from dereferencing a null
    // signed_. The test body does not run either.
    if (!has_node_) GTEST_SKIP() << "node is needed to sign the grants";
    ASSERT_TRUE(*signed_) << "node did not sign the grants";
    // Key a is trusted; user 66 is revoked from kNow on, after the grants' iat.
    write_blob(R"({"keys":[)" + core::test::trust_key_json("ka", pem("a")) +
               R"(],"revocations":[{"userId":66,"issuedBefore":"2030-03-17T17:46:40Z"}]})");
    // Installs key a before the test starts. A blob written later stays unseen until a check
    // reloads it, and the reload tests depend on that.
    ASSERT_TRUE(store::test::run_on(io, auth::reload_trust_blob(*trust)));
  }

  // A misspelled name makes at() throw, which fails the test instead of checking an empty token.
  static const std::string& token(const std::string& name) { return (*signed_)->tokens.at(name); }
  static const std::string& pem(const std::string& name) { return (*signed_)->pems.at(name); }

  // A failed ASSERT returns only from this helper. The caller goes on, with the failure recorded.
  void write_blob(std::string bytes) {
    ASSERT_TRUE(store::test::run_on(io, documents.put_object(std::string(core::kTrustBlobFileName), std::move(bytes))));
  }

  std::expected<auth::SupportCopyGrant, AuthError> check(std::string text,
                                                         std::optional<std::string_view> served_cell = std::nullopt) {
    SupportCopyGrantState state{trust, clock, auth::set_served_cell({}, served_cell), announce};
    return store::test::run_on(io, check_support_copy_grant(std::move(state), std::move(text)));
  }

  asio::io_context io;
  // Members are initialised in the order declared: documents needs objects and pool, and trust
  // needs documents.
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  // Kept as its own handle so that a test can make reads fail underneath a router and trust store
  // that are already built.
  std::shared_ptr<ReadFailingStore> objects =
      std::make_shared<ReadFailingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore documents = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(objects), pool);
  std::shared_ptr<auth::TrustStore> trust = std::make_shared<auth::TrustStore>(documents);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  std::vector<auth::TrustChanges> announced;
  // Records each set of changes it is given, so a test can tell one announced reload from none or
  // two.
  auth::TrustAnnouncer announce = [this](auth::TrustChanges changes) -> asio::awaitable<void> {
    announced.push_back(std::move(changes));
    co_return;
  };

  static inline bool has_node_ = false;
  static inline std::optional<SignedTokens>* signed_ = nullptr;
};

// The ids all differ, so two fields read into each other's place would break the equality. The
// payload gives ticketId as the text "11", which must arrive here as the number 11.
const auth::SupportCopyGrant kGood{"j-1", 7, 11, 3, 4, 5, kIat, kIat + 3600};

TEST_F(SupportCopyGrantCheck, AcceptsAGoodGrantWhateverWhiteSpaceSurroundsIt) {
  EXPECT_EQ(check(token("good")), kGood);
  // U+2003 is an em space, so the trimming has to reach beyond ASCII white space.
  EXPECT_EQ(check(" \n\t" + token("good") + "\r\n \u2003"), kGood);
  auto week = kGood;
  week.exp = kIat + kWeek;
  EXPECT_EQ(check(token("week")), week) << "a long grant is refused only by its expiry";
}

TEST_F(SupportCopyGrantCheck, Refusals) {
  struct Case {
    std::string token;
    std::optional<std::string_view> served_cell;
    std::uint16_t status;
    std::string_view body;
  };
  // Some rows also fix the order of the rules. "zero-and-same" is refused for its zero id, not for
  // its equal tenants. "revoked" with cell "eu" served names no cell, yet answers 401 stale rather
  // than the 403 that "good" gets there.
  const Case cases[] = {
      {"embed", {}, 401, R"({"error":"invalid","message":"invalid token: typ 'embed' is not a support copy grant"})"},
      {"no-typ", {}, 401, R"({"error":"invalid","message":"invalid token: typ '' is not a support copy grant"})"},
      {"blank-jti", {}, 401, R"({"error":"invalid","message":"invalid token: a support copy grant needs a jti"})"},
      {"no-jti", {}, 401, R"({"error":"invalid","message":"invalid token: a support copy grant needs a jti"})"},
      {"bad-iat", {}, 401, R"({"error":"invalid","message":"invalid type: string \"x\", expected i64"})"},
      {"bad-sub", {}, 401, R"({"error":"invalid","message":"data did not match any variant of untagged enum IdClaim"})"},
      {"no-target", {}, 401, R"({"error":"invalid","message":"missing field `targetTenantId`"})"},
      {"bad-id-text", {}, 401, R"({"error":"invalid","message":"malformed token: 'T-11' is not a user id"})"},
      {"same", {}, 401, R"({"error":"invalid","message":"invalid token: a support copy grant's target is its source"})"},
      {"zero-and-same", {}, 401, R"({"error":"invalid","message":"invalid token: a support copy grant's ids must not be 0"})"},
      {"revoked", {}, 401, R"({"error":"stale","message":"token is stale; fetch a new one"})"},
      {"revoked", "eu", 401, R"({"error":"stale","message":"token is stale; fetch a new one"})"},
      {"expired", {}, 401, R"({"error":"expired","message":"token expired"})"},
      {"unknown-key", {}, 401, R"({"error":"unknownKey","message":"token signed by unknown key 'kz'"})"},
      {"good", "eu", 403,
       R"({"error":"cell","message":"the token names no cell for this workspace; this Report API serves cell 'eu'","code":"cell"})"},
      {"cell-us", "eu", 403,
       R"({"error":"cell","message":"this workspace lives in cell 'us', not in this Report API's cell 'eu'","code":"cell"})"},
  };
  for (const Case& c : cases) {
    const auto checked = check(token(c.token), c.served_cell);
    // error() may be read only when there is no value, so an accepted token has to end the test
    // here.
    ASSERT_FALSE(checked) << c.token;
    const ApiError answer = checked.error().to_api_error();
    EXPECT_EQ(answer.status, c.status) << c.token;
    EXPECT_EQ(answer.body_text(), c.body) << c.token;
  }
  // A signature by another key under a trusted key id: the verifier's own sentence.
  const auto forged = check(token("wrong-key"));
  ASSERT_FALSE(forged);
  // Only the code is compared, which leaves the verifier free to word its message.
  EXPECT_EQ(forged.error().code(), "invalid");
}

TEST_F(SupportCopyGrantCheck, TheGrantsTrimmedCellMustBeTheServedOne) {
  // The claim is " eu " with spaces and still matches "eu". The grant equals kGood because the
  // cell is not among its fields.
  EXPECT_EQ(check(token("cell-eu"), "eu"), kGood);
  EXPECT_EQ(check(token("cell-us")), kGood) << "without a served cell every cell passes";
}

TEST_F(SupportCopyGrantCheck, AnUnknownKeyReloadsTheTrustBlobOnceAndVerifiesAgain) {
  // Written after the set-up's reload, so kb is in the store while the trust keys still hold only
  // ka. The check must miss, reload and then verify.
  write_blob(R"({"keys":[)" + core::test::trust_key_json("ka", pem("a")) + "," + core::test::trust_key_json("kb", pem("b")) + "]}");
  EXPECT_EQ(check(token("new-key")), kGood);
  EXPECT_EQ(trust->key_ids(auth::KeyUse::Report), (std::vector<std::string>{"ka", "kb"}));
  // The announcement may still be queued on io after check() returns. An io_context that has
  // stopped or run out of work needs restart() before run() does anything again.
  io.restart();
  io.run();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].report_keys_changed);
  // Installed now: the next check needs no reload.
  EXPECT_EQ(check(token("new-key")), kGood);
  io.restart();
  io.run();
  // Still one in total: the second check found kb installed and announced nothing.
  EXPECT_EQ(announced.size(), 1u);
}

TEST_F(SupportCopyGrantCheck, AFailedReloadIsLoggedAndTheKeyStaysUnknown) {
  core::trace::test::CaptureEvents capture;
  // Switched on only after SetUp has loaded key a, so that key stays installed while further reads
  // fail.
  objects->fail_reads = true;
  const auto checked = check(token("new-key"));
  ASSERT_FALSE(checked);
  // The caller sees the plain unknown-key refusal. The read failure shows only in the log.
  EXPECT_EQ(checked.error(), (AuthError{AuthError::Kind::UnknownKey, "token signed by unknown key 'kb'"}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "trust blob read for a support copy grant failed");
  // Other failures never reach the store.
  EXPECT_EQ(check(token("good")), kGood);
  // Reads are still failing here, so a good grant and an unchanged event count show that a known
  // key is checked without a read.
  EXPECT_EQ(capture.events().size(), 1u);
}

}  // namespace
}  // namespace tabrix::api
