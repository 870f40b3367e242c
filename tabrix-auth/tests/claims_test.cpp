/*
 * Checks how a token's claims become typed values: an id claim turns into a 64-bit number, a
 * configured cell is trimmed into ClaimSettings, and the cell a token names is held against it.
 * The grant tests join these steps with a trust store that holds revocations. Their table also
 * fixes the order of the checks: id conversion, zero ids, source against target, revocation, then
 * the cell. Some rows carry two faults and expect the error of the earlier check.
 */
#include "tabrix-auth/claims.hpp"

#include <gtest/gtest.h>

#include <string>

#include "trust_fixture.hpp"

namespace tabrix::auth {
namespace {

using core::IdClaim;

TEST(ParseClaimId, NumbersPassAndTextsMustBeDecimal) {
  EXPECT_EQ(parse_claim_id(IdClaim(std::uint64_t{0})), 0u);
  EXPECT_EQ(parse_claim_id(IdClaim(std::uint64_t{18446744073709551615u})), 18446744073709551615u);
  EXPECT_EQ(parse_claim_id(IdClaim(std::string("+42"))), 42u);
  // Leading zeros do not switch the base: "0042" is decimal 42, not octal 34.
  EXPECT_EQ(parse_claim_id(IdClaim(std::string("0042"))), 42u);
  EXPECT_EQ(parse_claim_id(IdClaim(std::string("18446744073709551615"))), 18446744073709551615u);
  // Past one optional plus, only ASCII digits are allowed. 18446744073709551616 is one above the
  // largest 64-bit value and must fail rather than wrap to 0; the last text is a decimal digit
  // outside ASCII.
  for (const std::string text : {"", "+", "-", "-1", "+-1", "++1", "4x", " 4", "4 ", "18446744073709551616", "1e3",
                                 "\xd9\xa4"}) {
    EXPECT_EQ(parse_claim_id(IdClaim(text)), std::unexpected(TokenError::malformed("'" + text + "' is not a user id")))
        << text;
  }
}

TEST(ServedCell, TrimmedAndBlankIsNone) {
  EXPECT_EQ(set_served_cell({}, " eu-1\n").served_cell, "eu-1");
  // The ideographic space U+3000 counts as blank too, and a blank value clears the cell set before
  // instead of keeping it.
  EXPECT_EQ(set_served_cell({"eu-1"}, "\u3000 ").served_cell, std::nullopt);
  EXPECT_EQ(set_served_cell({"eu-1"}, std::nullopt).served_cell, std::nullopt);
  EXPECT_EQ(set_served_cell({"eu-1"}, "eu-2").served_cell, "eu-2");
}

TEST(CheckNamedCell, TheCellRule) {
  const ClaimSettings none;
  const ClaimSettings eu = set_served_cell({}, "eu");
  EXPECT_TRUE(check_named_cell(none, std::nullopt));
  EXPECT_TRUE(check_named_cell(none, "us"));
  EXPECT_TRUE(check_named_cell(eu, "eu"));
  // Cells are compared with case, so 'EU' does not match 'eu'.
  EXPECT_EQ(check_named_cell(eu, "EU").error(),
            TokenError::cell("this workspace lives in cell 'EU', not in this Report API's cell 'eu'"));
  EXPECT_EQ(check_named_cell(eu, std::nullopt).error(),
            TokenError::cell("the token names no cell for this workspace; this Report API serves cell 'eu'"));
}

struct GrantCase {
  const char* what;
  core::SupportCopyClaims claims;
  std::optional<std::string> served_cell;
  std::expected<SupportCopyGrant, TokenError> result;
};

// IdClaim parameters let one row mix numbers and texts, which is how the table reaches both ways
// of giving an id.
core::SupportCopyClaims claims(IdClaim sub, IdClaim ticket, IdClaim source, IdClaim report, IdClaim target,
                               std::optional<std::string> cell = std::nullopt) {
  return {std::move(sub), std::move(ticket), std::move(source), std::move(report), std::move(target), std::move(cell)};
}

TEST(SupportCopyGrantFromClaims, ChecksInOrder) {
  constexpr std::int64_t kIat = 1'700'000'000;
  test::TrustFixture f;
  // User 9's tokens issued before kIat + 1 are revoked; user 8's before kIat only.
  install_trust_blob(*f.trust,
                     {{}, {{9, core::UtcDateTime::from_unix_seconds(kIat + 1).value()},
                           {8, core::UtcDateTime::from_unix_seconds(kIat).value()}}, {}},
                     "e");
  const core::Envelope registered{"support-copy", "j-1", kIat, kIat + 604'800};
  const auto ok = [](std::uint64_t sub) { return SupportCopyGrant{"j-1", sub, 2, 3, 4, 5, kIat, kIat + 604'800}; };
  const auto malformed = [](std::string text) {
    return std::unexpected(TokenError::malformed("'" + text + "' is not a user id"));
  };
  const auto zero = std::unexpected(TokenError::invalid("a support copy grant's ids must not be 0"));
  const auto same = std::unexpected(TokenError::invalid("a support copy grant's target is its source"));
  const std::uint64_t one = 1;
  // Ids are compared after conversion, so source 3 and target "3" are the same. With ticket 0 and
  // source and target both 3, the zero check answers first. User 9's bound is kIat + 1, so a token
  // issued at kIat is stale; user 8's bound equals kIat and the token stands.
  const GrantCase cases[] = {
      {"numbers", claims(one, 2ul, 3ul, 4ul, 5ul), std::nullopt, ok(1)},
      {"decimal texts", claims("+1", "2", 3ul, "4", 5ul), std::nullopt, ok(1)},
      {"the first bad text stops the conversion", claims(one, 2ul, "x", "y", 0ul), std::nullopt, malformed("x")},
      {"a bad text after a zero id is still malformed", claims(0ul, 2ul, 3ul, 4ul, "-5"), std::nullopt, malformed("-5")},
      {"a zero id", claims(one, 2ul, 3ul, "0", 5ul), std::nullopt, zero},
      {"a zero id wins over source == target", claims(one, 0ul, 3ul, 4ul, 3ul), std::nullopt, zero},
      {"source == target", claims(one, 2ul, 3ul, 4ul, "3"), std::nullopt, same},
      {"revoked after iat", claims(9ul, 2ul, 3ul, 4ul, 5ul), std::nullopt, std::unexpected(TokenError::stale())},
      {"revoked at iat stands", claims(8ul, 2ul, 3ul, 4ul, 5ul), std::nullopt, ok(8)},
      {"revocation before the cell", claims(9ul, 2ul, 3ul, 4ul, 5ul, "us"), "eu", std::unexpected(TokenError::stale())},
      {"no served cell takes any", claims(one, 2ul, 3ul, 4ul, 5ul, "us"), std::nullopt, ok(1)},
      {"served cell, grant's trimmed", claims(one, 2ul, 3ul, 4ul, 5ul, " eu "), "eu", ok(1)},
      {"served cell, grant names none", claims(one, 2ul, 3ul, 4ul, 5ul, "  "), "eu",
       std::unexpected(
           TokenError::cell("the token names no cell for this workspace; this Report API serves cell 'eu'"))},
      {"served cell, grant names another", claims(one, 2ul, 3ul, 4ul, 5ul, "us"), "eu",
       std::unexpected(TokenError::cell("this workspace lives in cell 'us', not in this Report API's cell 'eu'"))},
  };
  for (const GrantCase& c : cases)
    EXPECT_EQ(support_copy_grant_from_claims(c.claims, registered, *f.trust, set_served_cell({}, c.served_cell)),
              c.result)
        << c.what;
}

TEST(SupportCopyGrantFromClaims, NoJtiIsAnEmptyOne) {
  test::TrustFixture f;
  const core::Envelope registered{std::nullopt, std::nullopt, 10, 20};
  // An absent jti is no error at this step. The default settings serve no cell, so the missing
  // cell passes as well.
  const auto grant = support_copy_grant_from_claims(claims(std::uint64_t{1}, 2ul, 3ul, 4ul, 5ul), registered, *f.trust, {});
  EXPECT_EQ(grant, (SupportCopyGrant{"", 1, 2, 3, 4, 5, 10, 20}));
}

}  // namespace
}  // namespace tabrix::auth
