/*
 * Checks token verification against ES256 signatures made outside the program, pinning either the
 * claims or the exact error that comes back. The tokens in a fixed table are signed once for the
 * suite; before a test body runs, the fixture installs the matching keys in its own trust store
 * and sets a manual clock to a fixed second. Tests fetch a token by its table name, or splice its
 * parts into a forged one, and hand it to the verifier. Many forged tokens are wrong in more than
 * one way, so the expected errors also fix the order of the checks.
 */
#include "tabrix-auth/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/token_signer.hpp"
#include "trust_fixture.hpp"

namespace tabrix::auth {
namespace {

namespace json = core::json;
using Kind = TokenError::Kind;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kExp = kNow + 600;

// Node makes the keys and signs the tokens: an outside reading of ES256 and of the JWS compact
// form.
using core::test::SignedTokens;
using TokenOrder = core::test::TokenToSign;

// The times are spelled out, so they must be edited along with the constants above: iat 1799999940
// is kNow - 60 and exp 1800000600 is kExp.
const std::string kClaims = R"({"sub":"7","iat":1799999940,"exp":1800000600,"tenant":3})";

// The first text is the name a test looks the token up by, the second the key that signs it. The
// signing key and the header's kid are set separately, so a row can disagree on purpose: "signed
// by another key" is signed with k2 but claims k1.
const TokenOrder kOrders[] = {
    {"valid", "k1", R"({"alg":"ES256","typ":"JWT","kid":"k1"})", kClaims},
    {"no kid", "k1", R"({"alg":"ES256"})", kClaims},
    {"connector key", "k2", R"({"alg":"ES256","kid":"k2"})", kClaims},
    {"signed by another key", "k2", R"({"alg":"ES256","kid":"k1"})", kClaims},
    {"no sub", "k1", R"({"alg":"ES256","kid":"k1"})", R"({"iat":1799999940,"exp":1800000600})"},
    {"claims not an object", "k1", R"({"alg":"ES256","kid":"k1"})", "[1,2]"},
    {"DER signature", "k1", R"({"alg":"ES256","kid":"k1"})", kClaims, true},
    {"later key of an id", "k3", R"({"alg":"ES256","kid":"dup"})", kClaims},
    {"earlier key of an id", "k1", R"({"alg":"ES256","kid":"dup"})", kClaims},
    {"nbf ahead", "k1", R"({"alg":"ES256","kid":"k1"})",
     R"({"sub":"7","iat":1799999940,"exp":1800000600,"nbf":1800000300})"},
    {"broken-lines key", "k3", R"({"alg":"ES256","kid":"k3-lines"})", kClaims},
};

std::optional<SignedTokens> sign_with_node() {
  constexpr std::string_view kKeys[] = {"k1", "k2", "k3"};
  return core::test::sign_with_node(kKeys, kOrders);
}

// The base64 body of a PEM text on one line.
std::string joined_body(std::string_view pem) {
  std::string joined;
  for (std::string_view rest = pem; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    // With no newline left, end is npos and substr takes the whole remainder, so a last line
    // without a line break is still read.
    const std::string_view line = rest.substr(0, end);
    if (!line.starts_with("-----")) joined += line;
    // The npos case needs its own branch: npos + 1 wraps to 0, which would hand back the same
    // remainder and loop forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return joined;
}

// The same broken over lines of 20, with spaces around the breaks.
std::string broken_body(std::string_view pem) {
  const std::string joined = joined_body(pem);
  std::string body;
  // substr stops at the end of the text, so the last piece may be shorter: 45 characters give
  // pieces of 20, 20 and 5.
  for (std::size_t i = 0; i < joined.size(); i += 20) body += joined.substr(i, 20) + " \n ";
  return body;
}

// The signed tokens are static and shared by the suite, while the trust store and clock are
// members. GoogleTest builds a new fixture object per test, so a test may replace the keys or move
// the clock without affecting another.
class VerifyToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_node_ = core::test::has_program("node");
    // A failure is only stored here as an empty optional; SetUp turns it into a failed assertion.
    if (has_node_) signed_ = sign_with_node();
  }
  static void TearDownTestSuite() { signed_.reset(); }

  void SetUp() override {
    // Must come before the check of signed_, which is empty without Node too and would turn the
    // skip into a failure.
    if (!has_node_) GTEST_SKIP() << "node is missing";
    ASSERT_TRUE(signed_) << "node did not sign the tokens";
    const auto& pems = signed_->pems;
    // k1 as PEM, k2 as a one-line bare body under the connector use, k3 broken over lines; "dup"
    // is given twice, k1's first.
    const std::string blob = R"({"keys":[)" + test::key_json("k1", pems.at("k1")) + "," +
                             test::key_json("k2", joined_body(pems.at("k2")), "connector") +
                             "," + test::key_json("k3-lines", broken_body(pems.at("k3"))) + "," +
                             test::key_json("dup", pems.at("k1")) + "," + test::key_json("dup", pems.at("k3")) + "]}";
    auto parsed = parse_trust_blob(blob);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    install_trust_blob(*f.trust, *parsed, "e1");
    // Guards the setup the tests rely on: k2 is absent because it was given the connector use, and
    // the repeated "dup" is listed once.
    ASSERT_EQ(f.trust->key_ids(KeyUse::Report), (std::vector<std::string>{"dup", "k1", "k3-lines"}));
  }

  // A name that is not in kOrders makes at() throw, so a misspelt one fails the test.
  static const std::string& token(const std::string& name) { return signed_->tokens.at(name); }

  std::expected<json::Object, TokenError> verify(std::string_view t, KeyUse set = KeyUse::Report) const {
    return verify_token_with_trust_keys(*f.trust, t, report_, set, clock);
  }

  static inline bool has_node_ = false;
  static inline std::optional<SignedTokens> signed_;
  test::TrustFixture f;
  qvr::platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  const TokenValidation report_ = build_token_validation(kReportTokenRule);
};

std::string b64url(std::string_view text) { return core::encode_base64url(text); }

TEST_F(VerifyToken, GivesTheClaimsOfAValidToken) {
  const auto claims = verify(token("valid"));
  ASSERT_TRUE(claims) << claims.error().to_string();
  // Compared as parsed JSON, so the text form of the claims does not matter.
  EXPECT_EQ(json::Value(*claims), *json::parse_value(kClaims));
  EXPECT_TRUE(verify(token("connector key"), KeyUse::Connector));
  EXPECT_TRUE(verify(token("broken-lines key")));
  // This token's nbf is 1800000300, 300 seconds after the clock's time, and it is still accepted.
  EXPECT_TRUE(verify(token("nbf ahead")));
  // Surrounding space is the caller's to trim.
  EXPECT_EQ(verify(" " + token("valid")).error().kind, Kind::Malformed);
}

TEST_F(VerifyToken, ChecksInOrderAndNamesTheFirstFailure) {
  // The forged rows reuse these three parts. A replaced header no longer matches the signature, so
  // a row that expects a header, algorithm or key error also shows that this check precedes the
  // signature check.
  const std::string valid = token("valid");
  const std::size_t first_dot = valid.find('.');
  const std::size_t last_dot = valid.rfind('.');
  const std::string header = valid.substr(0, first_dot);
  const std::string claims_part = valid.substr(first_dot + 1, last_dot - first_dot - 1);
  const std::string signature = valid.substr(last_dot + 1);
  std::string tampered_claims = b64url(R"({"sub":"8","iat":1799999940,"exp":1800000600,"tenant":3})");
  struct Case {
    std::string what;
    std::string token;
    TokenError error;
  } cases[] = {
      {"no dot", "abc", TokenError::malformed("the token is not three dot-separated parts")},
      {"one dot", header + "." + claims_part, TokenError::malformed("the token is not three dot-separated parts")},
      {"four parts", valid + ".x", TokenError::malformed("the header is not base64url")},
      {"padded header", b64url(R"({"alg":"ES256","kid":"k1"})") + "=." + claims_part + "." + signature,
       TokenError::malformed("the header is not base64url")},
      {"header not an object", b64url("[1]") + "." + claims_part + "." + signature,
       TokenError::malformed("the header is not a JSON object")},
      {"header without alg", b64url(R"({"kid":"k1"})") + "." + claims_part + "." + signature,
       TokenError::malformed("the header has no alg")},
      {"alg none", b64url(R"({"alg":"none","kid":"k1"})") + "." + claims_part + "." + signature,
       TokenError::malformed("the header's alg is not a known algorithm")},
      {"kid not a text", b64url(R"({"alg":"ES256","kid":1})") + "." + claims_part + "." + signature,
       TokenError::malformed("the header's kid is not a text")},
      {"RS256 before the key lookup", b64url(R"({"alg":"RS256","kid":"nobody"})") + "." + claims_part + "." + signature,
       TokenError::invalid("alg RS256 is not ES256")},
      {"ES384", b64url(R"({"alg":"ES384","kid":"k1"})") + "." + claims_part + "." + signature,
       TokenError::invalid("alg ES384 is not ES256")},
      {"unknown kid", b64url(R"({"alg":"ES256","kid":"nobody"})") + "." + claims_part + "." + signature,
       TokenError::unknown_key("nobody")},
      {"no kid", token("no kid"), TokenError::unknown_key("")},
      {"connector key searched among report keys", token("connector key"), TokenError::unknown_key("k2")},
      {"signed by another key", token("signed by another key"), TokenError::invalid("the signature does not verify")},
      {"one claim changed", header + "." + tampered_claims + "." + signature,
       TokenError::invalid("the signature does not verify")},
      {"signature a byte short", header + "." + claims_part + "." + b64url(core::decode_base64url(signature)->substr(1)),
       TokenError::invalid("the signature does not verify")},
      {"signature not base64url", header + "." + claims_part + "." + signature + "=",
       TokenError::invalid("the signature is not base64url")},
      {"DER signature", token("DER signature"), TokenError::invalid("the signature does not verify")},
      {"earlier key of a repeated id", token("earlier key of an id"),
       TokenError::invalid("the signature does not verify")},
      {"claims not an object", token("claims not an object"), TokenError::invalid("the claims are not a JSON object")},
      {"no sub", token("no sub"), TokenError::invalid("missing required claim sub")},
  };
  // The ASSERT must precede error(), which may not be called on a result that holds claims; it
  // also ends the test at the first token wrongly accepted.
  for (const Case& c : cases) {
    const auto verified = verify(c.token);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), c.error) << c.what << ": " << verified.error().to_string();
  }
  // Counterpart of the "earlier key" row: "dup" was installed with k1's key and then k3's, and the
  // later one counts.
  EXPECT_TRUE(verify(token("later key of an id")));
}

TEST_F(VerifyToken, ExpiryHasFiveSecondsOfLeewayAfterTheSignature) {
  struct Case {
    std::int64_t after_exp;
    bool expired;
  } cases[] = {{0, false}, {3, false}, {5, false}, {6, true}, {86'400, true}};
  // The largest offset has to stay last: the check after the loop needs the clock left well past
  // exp, so that its token is both expired and badly signed.
  for (const Case& c : cases) {
    // The extra 999 ms show that fractions of a second are dropped: 5.999 s after exp still passes
    // as 5, while 6.999 s counts as 6 and is expired.
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kExp + c.after_exp)) +
                   std::chrono::milliseconds(999));
    const auto verified = verify(token("valid"));
    if (c.expired)
      EXPECT_EQ(verified.error(), TokenError::expired()) << c.after_exp;
    else
      EXPECT_TRUE(verified) << c.after_exp << ": " << verified.error().to_string();
  }
  // Long expired and badly signed: the signature is checked first.
  EXPECT_EQ(verify(token("signed by another key")).error().kind, Kind::Invalid);
}

TEST_F(VerifyToken, AKeyFoundStaysUsableWhenAReloadRemovesIt) {
  // Holding the shared pointer keeps the key alive after the store lets go of it.
  const std::shared_ptr<const VerificationKey> held = f.trust->find_key(KeyUse::Report, "k1");
  ASSERT_NE(held, nullptr);
  // An empty blob carries no keys, so installing it removes k1 from the store; the held key still
  // verifies, while a lookup by id now fails.
  const TrustChanges changes = install_trust_blob(*f.trust, *parse_trust_blob("{}"), "e2");
  EXPECT_TRUE(changes.report_keys_changed);
  EXPECT_TRUE(verify_token_with_key(*held, token("valid"), report_, kNow));
  EXPECT_EQ(verify(token("valid")).error(), TokenError::unknown_key("k1"));
}

TEST_F(VerifyToken, AKeyWithAnEmptyIdVerifiesTokensWithoutKid) {
  // Installing replaces the whole key set instead of adding to it, which is why the token naming
  // k1 is refused below although the same key is present under the empty id.
  install_trust_blob(*f.trust, *parse_trust_blob(R"({"keys":[)" + test::key_json("", signed_->pems.at("k1")) + "]}"),
                     "e2");
  EXPECT_TRUE(verify(token("no kid")));
  EXPECT_EQ(verify(token("valid")).error(), TokenError::unknown_key("k1"));
}

}  // namespace
}  // namespace tabrix::auth
