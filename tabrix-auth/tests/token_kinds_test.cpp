/*
 * Checks the rules for tokens apart from any signature: error texts and statuses, the rule of each
 * token kind, the registered claims, and a look at the typ of a raw token. build_token_validation
 * turns a TokenKindRule into a TokenValidation, which check_registered_claims applies to parsed
 * claims. The current time is passed in as a number, so the tests can stand on the exact second
 * where an answer changes.
 */
#include "tabrix-auth/token_kinds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::auth {
namespace {

using Kind = TokenError::Kind;

// Malformed and invalid tokens share the code "invalid" and differ in their text alone. A cell
// refusal has the status 403 instead of 401, and its detail is shown without a prefix, so the
// caller has to supply a whole sentence. An empty key id is still quoted, which keeps the message
// readable.
TEST(TokenError, TextsStatusesAndCodes) {
  struct Case {
    TokenError error;
    std::string_view text;
    std::uint16_t status;
    std::string_view code;
  } cases[] = {
      {TokenError::missing(), "no report session (cookie) or token", 401, "missing"},
      {TokenError::malformed("bad base64"), "malformed token: bad base64", 401, "invalid"},
      {TokenError::unknown_key("k-7"), "token signed by unknown key 'k-7'", 401, "unknownKey"},
      {TokenError::unknown_key(""), "token signed by unknown key ''", 401, "unknownKey"},
      {TokenError::invalid("bad signature"), "invalid token: bad signature", 401, "invalid"},
      {TokenError::expired(), "token expired", 401, "expired"},
      {TokenError::stale(), "token is stale; fetch a new one", 401, "stale"},
      {TokenError::cell("workspace 4 lives in cell eu-2"), "workspace 4 lives in cell eu-2", 403, "cell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_token_error(c.error), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.http_status(), c.status) << c.text;
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
}

TEST(TokenKindRules, TheThreeKinds) {
  struct Case {
    const TokenKindRule& rule;
    // In seconds for embed tokens, 900 being 15 minutes; the other two kinds set no maximum.
    std::optional<std::uint64_t> max_lifetime;
    std::string_view label;
    std::string_view typ;
    bool requires_jti;
  } cases[] = {
      {kEmbedTokenRule, 900, "an embed token", "embed", true},
      {kReportTokenRule, std::nullopt, "a report token", "", false},
      {kSupportCopyGrantRule, std::nullopt, "a support copy grant", "support-copy", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rule.max_lifetime, c.max_lifetime) << c.label;
    EXPECT_EQ(c.rule.label, c.label);
    EXPECT_EQ(c.rule.typ, c.typ) << c.label;
    EXPECT_EQ(c.rule.requires_jti, c.requires_jti) << c.label;
    EXPECT_FALSE(c.rule.requires_nbf) << c.label;
    // Copied into a vector so that the names are compared one by one and in order.
    EXPECT_EQ(std::vector<std::string_view>(c.rule.required_claims.begin(), c.rule.required_claims.end()),
              (std::vector<std::string_view>{"exp", "iat", "sub"}))
        << c.label;

    const TokenValidation validation = build_token_validation(c.rule);
    // The same validation is expected for all three kinds although their lifetime, typ and jti
    // rules differ. Those rules are therefore not part of TokenValidation, and passing
    // check_registered_claims says nothing about them.
    EXPECT_EQ(validation, (TokenValidation{{"ES256"}, 5, {"exp", "iat", "sub"}, true, false})) << c.label;
  }
}

TEST(TokenKindRules, RequiringNbfAddsItAndSwitchesItsCheckOn) {
  static constexpr std::string_view kSub[] = {"sub"};
  const TokenKindRule rule{std::nullopt, "a test token", "test", kSub, false, true};
  // The rule names just "sub"; "nbf" is appended after it, and the last flag turns true. Both are
  // needed: the list makes an absent nbf an error, the flag has its time compared.
  EXPECT_EQ(build_token_validation(rule), (TokenValidation{{"ES256"}, 5, {"sub", "nbf"}, true, true}));
}

// Returns a copy, since the parsed value it is taken from ends with this function.
core::json::Object claims_of(std::string_view text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value && value->if_object()) << text;
  return *value->if_object();
}

TEST(RegisteredClaims, ExpiryWithFiveSecondsOfLeeway) {
  const TokenValidation report = build_token_validation(kReportTokenRule);
  // Has to equal the exp written in the claims text below, because the offsets of the table are
  // added to it.
  constexpr std::int64_t kExp = 1'800'000'000;
  struct Case {
    std::int64_t seconds_after_exp;
    // The limit is inclusive: 5 seconds after exp still passes, 6 seconds after is expired.
    bool expired;
  } cases[] = {{-100, false}, {0, false}, {3, false}, {5, false}, {6, true}, {3600, true}};
  const core::json::Object claims = claims_of(R"({"exp":1800000000,"iat":1799990000,"sub":"7"})");
  for (const Case& c : cases) {
    const auto checked = check_registered_claims(claims, report, kExp + c.seconds_after_exp);
    if (c.expired) {
      ASSERT_FALSE(checked) << c.seconds_after_exp;
      EXPECT_EQ(checked.error(), TokenError::expired());
    } else {
      // The text after << is evaluated only when the expectation fails, so error() is not reached
      // on a success.
      EXPECT_TRUE(checked) << c.seconds_after_exp << ": " << checked.error().to_string();
    }
  }
}

// A missing claim and one of the wrong form are both Invalid. A negative exp belongs here too: -1
// is refused as no valid time and not reported as expired, and a text or a fraction is not
// converted.
TEST(RegisteredClaims, RefusalsAreInvalidNamingTheClaim) {
  const TokenValidation report = build_token_validation(kReportTokenRule);
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    std::string_view claims;
    std::string_view names;  // the claim the refusal names
  } cases[] = {
      {R"({"iat":1,"sub":"7"})", "exp"},
      {R"({"exp":1800000100,"iat":1})", "sub"},
      {R"({"exp":1800000100,"sub":"7"})", "iat"},
      {R"({"exp":"1800000100","iat":1,"sub":"7"})", "exp"},
      {R"({"exp":1800000100.5,"iat":1,"sub":"7"})", "exp"},
      {R"({"exp":-1,"iat":1,"sub":"7"})", "exp"},
  };
  for (const Case& c : cases) {
    const auto checked = check_registered_claims(claims_of(c.claims), report, kNow);
    ASSERT_FALSE(checked) << c.claims;
    EXPECT_EQ(checked.error().kind, Kind::Invalid) << c.claims;
    // Looks for the claim's name alone and leaves the rest of the wording free.
    EXPECT_NE(checked.error().detail.find(c.names), std::string::npos) << checked.error().detail;
  }
}

TEST(RegisteredClaims, NotBeforeIsCheckedOnlyWhenTheRuleAsksForIt) {
  constexpr std::int64_t kNow = 1'800'000'000;
  // The nbf lies 50 seconds after kNow, well outside the leeway, so it passes only where the check
  // is off.
  const core::json::Object future_nbf =
      claims_of(R"({"exp":1800000100,"iat":1799999000,"sub":"7","nbf":1800000050})");
  for (const TokenKindRule* rule : {&kEmbedTokenRule, &kReportTokenRule, &kSupportCopyGrantRule})
    EXPECT_TRUE(check_registered_claims(future_nbf, build_token_validation(*rule), kNow)) << rule->label;

  static constexpr std::string_view kSub[] = {"sub"};
  const TokenValidation with_nbf = build_token_validation({std::nullopt, "a test token", "", kSub, false, true});
  const auto early = check_registered_claims(future_nbf, with_nbf, kNow);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, Kind::Invalid);
  EXPECT_TRUE(check_registered_claims(future_nbf, with_nbf, 1'800'000'045));  // nbf 5 s ahead: leeway
  // At 1800000044 the nbf is 6 seconds ahead, one more than the leeway allows.
  EXPECT_FALSE(check_registered_claims(future_nbf, with_nbf, 1'800'000'044));
  // Refused for the absent nbf: this rule requires sub and nbf, so the missing iat does not
  // matter.
  EXPECT_FALSE(check_registered_claims(claims_of(R"({"sub":"7","exp":1800000100})"), with_nbf, kNow));
}

TEST(RegisteredClaims, ExtremeTimesDoNotWrapAround) {
  const TokenValidation report = build_token_validation(kReportTokenRule);
  // This exp is the largest unsigned 64-bit value. Adding the leeway of 5 in 64 bits would wrap to
  // 4 and make the token look long expired.
  const core::json::Object far = claims_of(R"({"exp":18446744073709551615,"iat":0,"sub":"7"})");
  EXPECT_TRUE(check_registered_claims(far, report, std::numeric_limits<std::int64_t>::max()));
  const core::json::Object zero = claims_of(R"({"exp":0,"iat":0,"sub":"7"})");
  // The smallest signed time, read as unsigned, would be 9223372036854775808 and so far past an
  // exp of 0; the comparison has to respect the sign.
  EXPECT_TRUE(check_registered_claims(zero, report, std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(check_registered_claims(zero, report, std::numeric_limits<std::int64_t>::max()));
}

std::string b64(std::string_view bytes) { return core::encode_base64url(bytes); }

// Reads the middle part alone and checks no signature, so the answer is a claim of the sender and
// no proof. An empty typ is still a typ and differs from none. Blanks around the token are
// trimmed, U+3000 included, and padding is accepted at the end of the part. Anything after the
// JSON value, or a value that is no object, yields nothing.
TEST(PeekTokenTyp, ReadsTheUnverifiedTypOrNothing) {
  const std::string header = b64(R"({"alg":"ES256","kid":"k1"})");
  // Longer than the 64 characters the result is cut to.
  const std::string seventy(70, 'x');
  // Shows that the cut counts characters, not bytes: 64 of these take 128 bytes, and a cut at 64
  // bytes would keep just 32.
  std::string wide_typ;  // 70 characters of two bytes each
  for (int i = 0; i < 70; ++i) wide_typ += "\xC3\xA9";
  struct Case {
    std::string token;
    std::optional<std::string> typ;
  } cases[] = {
      {header + "." + b64(R"({"typ":"embed","sub":"1"})") + ".c2ln", "embed"},
      {" \t" + header + "." + b64(R"({"typ":"embed"})") + ".sig\xE3\x80\x80\n", "embed"},  // U+3000 at the end
      {header + "." + b64(R"({"typ":"embed"})"), "embed"},  // no signature part
      {header + "." + b64(R"({"typ":"support-copy"})") + "==.sig", "support-copy"},
      {header + "." + b64(R"({"typ":""})") + ".sig", ""},
      {header + "." + b64(R"({"typ":")" + seventy + R"("})") + ".sig", std::string(64, 'x')},
      {header + "." + b64(R"({"typ":")" + wide_typ + R"("})") + ".sig", wide_typ.substr(0, 128)},
      {header + "." + b64(R"({"typ":5})") + ".sig", std::nullopt},
      {header + "." + b64(R"({"typ":null})") + ".sig", std::nullopt},
      {header + "." + b64(R"({"sub":"1"})") + ".sig", std::nullopt},
      {header + "." + b64(R"(["typ","embed"])") + ".sig", std::nullopt},
      {header + "." + b64(R"({"typ":"embed"} x)") + ".sig", std::nullopt},
      {header + "." + b64("not json") + ".sig", std::nullopt},
      {header + ".eyJ0eXAiOiJlbWJlZCJ9+.sig", std::nullopt},  // "+" is plain base64, not base64url
      {header + ".=eyJ0eXAiOiJlbWJlZCJ9.sig", std::nullopt},   // padding only at the end
      {b64(R"({"typ":"embed"})"), std::nullopt},               // no dot: no claims part
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(peek_token_typ(c.token), c.typ) << c.token;
}

}  // namespace
}  // namespace tabrix::auth
