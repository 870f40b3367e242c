// Report and embed tokens signed by Node's crypto (fresh P-256 keys each run), verified with the
// trust keys at a manual clock: the kind, token-id and lifetime rules, the leeway on expiry, and
// the principal each kind makes. Token kinds are told apart by the payload's "typ".
#include "credentials/token_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/token_signer.hpp"

namespace tabrix::api {
namespace {

// The expected JSON below spells out times derived from this second, such as "iat":1899999940, and
// SetUp's revocation names it as a date. A change here means changing those texts too.
constexpr std::int64_t kAt = 1'900'000'000;
constexpr std::int64_t kIssuedAt = kAt - 60;

std::string seconds(std::int64_t s) { return std::to_string(s); }

// A payload: the claims given, then "iat" and "exp" unless they are among them.
std::string claims_with(std::string members, std::int64_t lifetime = 660) {
  // The added claims start with a comma, so members must not be empty.
  if (members.find("\"iat\"") == std::string::npos) members += R"(,"iat":)" + seconds(kIssuedAt);
  // The expiry counts from kIssuedAt even when the caller gives its own "iat". The default 660
  // gives 1900000600.
  if (members.find("\"exp\"") == std::string::npos) members += R"(,"exp":)" + seconds(kIssuedAt + lifetime);
  return "{" + members + "}";
}

// A fragment without braces, to be joined with other claims. The role is admin so that the
// narrowing done for embed tokens is visible in the result.
constexpr std::string_view kMember = R"("sub":"42","name":"Ann","memberships":[{"tenantId":3,"role":"admin","ownerId":8,"cell":"eu"}])";
// The spaces around c are deliberate: the expected principal shows "clientId":"c".
constexpr std::string_view kEmbedOf3 = R"("embed":{"tenantId":3,"reportId":9,"clientId":" c "})";

// The first argument may carry more than typ and jti, such as an "iat" or "ask" claim, but it must
// not be empty, since a comma follows it. The default lifetime of 900 is the longest one accepted.
std::string embed_claims(std::string_view typ_and_jti, std::int64_t lifetime = 900) {
  return claims_with(std::string(typ_and_jti) + "," + std::string(kMember) + "," + std::string(kEmbedOf3), lifetime);
}

const std::string kHeader = R"({"alg":"ES256","kid":"k1"})";

// Each order is a name, a signing key, a header and a payload. Header and key vary independently:
// "report other key" is signed by b under k1, and "report unknown key" is signed by a under k9.
// "embed from the first second" takes the smallest 64-bit "iat" with the usual expiry, so its
// lifetime does not fit in 64 bits.
std::vector<core::test::TokenToSign> token_orders() {
  const std::string member(kMember);
  return {
      {"report", "a", kHeader, claims_with(member)},
      {"report typ empty", "a", kHeader, claims_with(R"("typ":"",)" + member)},
      {"report typ embed", "a", kHeader, claims_with(R"("typ":"embed","jti":"j",)" + member)},
      {"report with embed", "a", kHeader, claims_with(member + "," + std::string(kEmbedOf3))},
      {"report sub 0", "a", kHeader, claims_with(R"("sub":0)")},
      {"report iat text", "a", kHeader, claims_with(R"("sub":1,"iat":"x")")},
      {"report tenants text", "a", kHeader, claims_with(R"("sub":1,"tenants":"3")")},
      {"report revoked", "a", kHeader, claims_with(R"("sub":66)")},
      {"report link", "a", kHeader, claims_with(R"("sub":"?","link":{"tenantId":3,"reportId":9,"cell":"us"})")},
      {"report RS256", "a", R"({"alg":"RS256","kid":"k1"})", claims_with(member)},
      {"report unknown key", "a", R"({"alg":"ES256","kid":"k9"})", claims_with(member)},
      {"report other key", "b", kHeader, claims_with(member)},
      {"embed", "a", kHeader, embed_claims(R"("typ":"embed","jti":"e-1")")},
      {"embed no typ", "a", kHeader, embed_claims(R"("jti":"e-1")")},
      {"embed typ Embed", "a", kHeader, embed_claims(R"("typ":"Embed","jti":"e-1")")},
      {"embed blank jti", "a", kHeader, embed_claims(R"("typ":"embed","jti":" \t ")")},
      {"embed no jti", "a", kHeader, embed_claims(R"("typ":"embed")")},
      {"embed 901 s", "a", kHeader, embed_claims(R"("typ":"embed","jti":"e-1")", 901)},
      {"embed from the first second", "a", kHeader,
       embed_claims(R"("typ":"embed","jti":"e-1","iat":-9223372036854775808)")},
      {"embed with ask", "a", kHeader,
       embed_claims(R"("typ":"embed","jti":"e-1","ask":{"zororudId":1,"tenantId":3})")},
      {"embed link", "a", kHeader,
       claims_with(R"("typ":"embed","jti":"e-1","sub":0,"link":{"tenantId":3,"reportId":9},)"
                   R"("embed":{"tenantId":3,"reportId":9})",
                   900)},
  };
}

// Tokens are signed once for the suite, and each test gets its own trust store and clock. Both
// tests are tables: a row names a token and the text expected, and check() turns the verifier's
// answer into such a text, whether it accepts or refuses.
class TokenChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves signed_ null, which SetUp reads as Node being absent. A Node run that fails gives a
    // non-null pointer to an empty optional instead, and that fails the test.
    if (!core::test::has_program("node")) return;
    constexpr std::string_view kKeys[] = {"a", "b"};
    signed_ = new std::optional<core::test::SignedTokens>(core::test::sign_with_node(kKeys, token_orders()));
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also holds when nothing was signed.
    delete signed_;
    signed_ = nullptr;
  }

  void SetUp() override {
    // Returns from SetUp before the next line can dereference the null pointer.
    if (signed_ == nullptr) GTEST_SKIP() << "node is needed to sign the tokens";
    ASSERT_TRUE(*signed_) << "node did not sign the tokens";
    // Key a is trusted as k1; user 66's tokens are revoked from kAt on.
    const std::string blob = R"({"keys":[)" + core::test::trust_key_json("k1", (*signed_)->pems.at("a")) +
                             R"(],"revocations":[{"userId":66,"issuedBefore":"2030-03-17T17:46:40Z"}]})";
    // The blob is parsed and installed directly, so no document is written or read. The store
    // behind trust is there because its constructor takes one.
    auto parsed = auth::parse_trust_blob(blob);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    install_trust_blob(*trust, *parsed, "e1");
  }

  static const std::string& token(const std::string& name) { return (*signed_)->tokens.at(name); }

  using Verify = std::expected<core::Principal, auth::TokenError> (*)(const TokenCheckState&, std::string_view);

  // The principal in its JSON form, or the refusal as status, code and text.
  std::string check(Verify verify, const std::string& text, std::int64_t now = kAt,
                    std::optional<std::string_view> served = std::nullopt) {
    // Set on each call, so the time of one row does not carry over to the next.
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    // Default settings apart from the cell. With nullopt no cell is served, and tokens of any cell
    // pass, as "surrounding white space" does with its "eu" membership.
    const auth::ClaimSettings claims = auth::set_served_cell({}, served);
    const auto r = verify(TokenCheckState{*trust, claims, clock}, text);
    if (r) return core::json::write_json_text(*r);
    // The code comes before the error's own text, which is why many rows read "401 invalid invalid
    // token: ...": status 401, code invalid, then a message that itself begins with "invalid
    // token".
    return std::to_string(r.error().http_status()) + " " + std::string(r.error().code()) + " " + r.error().to_string();
  }

  static inline std::optional<core::test::SignedTokens>* signed_ = nullptr;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<auth::TrustStore> trust = std::make_shared<auth::TrustStore>(store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(std::make_shared<store::InMemoryStore>()), pool));
  // Only a starting value, since check() sets the time before verifying.
  qvr::platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kAt))};
};

// What kMember becomes: the text "42" is read as user 42, exp is kIssuedAt + 660 = 1900000600, and
// jti is empty because the report token carries none.
const std::string kAnn = R"({"userId":42,"name":"Ann","tenants":[],"memberships":[{"tenantId":3,"role":"admin","ownerId":8,)"
                         R"("cell":"eu"}],"iat":1899999940,"exp":1900000600,"jti":""})";

// The expiry rows bracket the leeway: 4 seconds past exp still passes and 6 is refused. An empty
// typ counts as a report token, while a report token with an embed claim is refused even without a
// typ. The link token's "sub" is "?", yet it verifies as user 0, although a plain token with user
// id 0 is refused. Its cell is checked against the served one, so "us" passes and "eu" answers
// 403.
TEST_F(TokenChecks, ReportTokens) {
  const struct {
    std::string what;
    std::string token;
    std::int64_t now;
    std::optional<std::string_view> served;
    std::string shown;
  } rows[] = {
      {"a person", token("report"), kAt, "eu", kAnn},
      {"surrounding white space", " \t" + token("report") + "\r\n", kAt, std::nullopt, kAnn},
      {"an empty typ", token("report typ empty"), kAt, std::nullopt, kAnn},
      {"4 s past expiry", token("report"), kIssuedAt + 660 + 4, std::nullopt, kAnn},
      {"6 s past expiry", token("report"), kIssuedAt + 660 + 6, std::nullopt, "401 expired token expired"},
      {"typ embed", token("report typ embed"), kAt, std::nullopt,
       "401 invalid invalid token: a 'embed' token is not a report token"},
      {"an embed claim", token("report with embed"), kAt, std::nullopt,
       "401 invalid invalid token: an embed claim is carried only by an embed token (typ embed)"},
      {"user 0", token("report sub 0"), kAt, std::nullopt, "401 invalid invalid token: user id 0 is not a user"},
      {"an envelope that does not read", token("report iat text"), kAt, std::nullopt,
       R"(401 invalid invalid token: invalid type: string "x", expected i64)"},
      {"claims that do not read", token("report tenants text"), kAt, std::nullopt,
       R"(401 invalid invalid token: invalid type: string "3", expected a sequence)"},
      {"a revoked user", token("report revoked"), kAt, std::nullopt, "401 stale token is stale; fetch a new one"},
      {"a public link", token("report link"), kAt, "us",
       R"({"userId":0,"name":"","tenants":[],"memberships":[],"link":{"tenantId":3,"reportId":9,"cell":"us"},)"
       R"("iat":1899999940,"exp":1900000600,"jti":""})"},
      {"a link of another cell", token("report link"), kAt, "eu",
       "403 cell this workspace lives in cell 'us', not in this Report API's cell 'eu'"},
      {"RS256", token("report RS256"), kAt, std::nullopt, "401 invalid invalid token: alg RS256 is not ES256"},
      {"an unknown key", token("report unknown key"), kAt, std::nullopt,
       "401 unknownKey token signed by unknown key 'k9'"},
      {"another key under k1", token("report other key"), kAt, std::nullopt,
       "401 invalid invalid token: the signature does not verify"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and row.what tells which one failed.
  for (const auto& row : rows) EXPECT_EQ(check(verify_report_token, row.token, row.now, row.served), row.shown) << row.what;
}

TEST_F(TokenChecks, EmbedTokens) {
  // The token says admin, but the principal is a viewer, and tenants is cut to the embed claim's
  // workspace 3. The expiry is kIssuedAt + 900 = 1900000840.
  const std::string narrowed =
      R"({"userId":42,"name":"Ann","tenants":[3],"memberships":[{"tenantId":3,"role":"viewer","ownerId":8,"cell":"eu"}],)"
      R"("iat":1899999940,"exp":1900000840,"jti":"e-1","embed":{"tenantId":3,"reportId":9,"clientId":"c"}})";
  // The lifetime limit is inclusive: 900 seconds passes and 901 does not. With the smallest 64-bit
  // "iat", exp minus iat would overflow, and the token must still be refused as too long. "Embed"
  // is refused, so typ is compared with regard to case. A blank jti counts as a missing one.
  // Through a public link there is no membership to narrow, so the principal keeps user 0 and
  // empty tenants beside its link and embed.
  const struct {
    std::string what;
    std::string token;
    std::int64_t now;
    std::string shown;
  } rows[] = {
      {"narrowed to a viewer of its workspace, 900 s", token("embed"), kAt, narrowed},
      {"4 s past expiry", token("embed"), kIssuedAt + 900 + 4, narrowed},
      {"6 s past expiry", token("embed"), kIssuedAt + 900 + 6, "401 expired token expired"},
      {"no typ", token("embed no typ"), kAt, "401 invalid invalid token: typ '' is not an embed token"},
      {"typ Embed", token("embed typ Embed"), kAt, "401 invalid invalid token: typ 'Embed' is not an embed token"},
      {"a report token", token("report"), kAt, "401 invalid invalid token: typ '' is not an embed token"},
      {"a blank jti", token("embed blank jti"), kAt, "401 invalid invalid token: an embed token needs a jti"},
      {"no jti", token("embed no jti"), kAt, "401 invalid invalid token: an embed token needs a jti"},
      {"901 s", token("embed 901 s"), kAt, "401 invalid invalid token: an embed token lives 900 seconds at most"},
      {"a lifetime past 64 bits", token("embed from the first second"), kAt,
       "401 invalid invalid token: an embed token lives 900 seconds at most"},
      {"an Ask claim", token("embed with ask"), kAt,
       "401 invalid invalid token: an embed token is not an Ask or write-back token"},
      {"through a public link", token("embed link"), kAt,
       R"({"userId":0,"name":"","tenants":[],"memberships":[],"link":{"tenantId":3,"reportId":9},"iat":1899999940,)"
       R"("exp":1900000840,"jti":"e-1","embed":{"tenantId":3,"reportId":9}})"},
  };
  // No served cell is passed, so these rows leave the cell rule out and test only the kind, id and
  // lifetime rules and the resulting principal.
  for (const auto& row : rows) EXPECT_EQ(check(verify_embed_token, row.token, row.now), row.shown) << row.what;
}

}  // namespace
}  // namespace tabrix::api
