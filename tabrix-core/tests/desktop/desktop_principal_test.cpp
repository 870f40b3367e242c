/*
 * Pins the principal that desktop_api_principal builds from an acting identity, a list of staging
 * tenant ids and a list of open ids. One loop runs the whole table, writes each result as JSON and
 * compares the entire text, so member order, membership order and left-out members count as much
 * as the values.
 */
#include "tabrix-core/desktop/desktop_principal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core::desktop_principal_test {
namespace {

struct DesktopPrincipalCase {
  const char* name;
  ActingPrincipal acting;
  std::vector<std::uint64_t> staging;
  std::vector<std::uint64_t> open;
  std::string json;  ///< the whole principal, compact
};

TEST(DesktopPrincipalTest, BuildsTheApisPrincipal) {
  // Id 12 appears twice with different roles, so opening it must give two memberships, editor and
  // guest, rather than one merged entry.
  const ActingPrincipal ann{"Ann",
                            {{12, "Sales", AccountRole::Editor, 7, true},
                             {5, "Ops", AccountRole::Viewer, std::nullopt, false},
                             {12, "Sales again", AccountRole::Guest, std::nullopt, false}},
                            42};
  // Memberships come out as the staging ids in the given order, then 9000000000000, then the
  // opened libraries. In the last case 99 is unknown to Ann and drops out, while 5 and 12 come out
  // as 12, 5, 12.
  const DesktopPrincipalCase cases[] = {
      {"the local principal",
       {},
       {},
       {},
       R"({"userId":1,"name":"You","tenants":[],"memberships":[{"tenantId":9000000000000,"role":"owner","ownerId":1}],)"
       R"("iat":0,"exp":2305843009213693951,"jti":"desktop"})"},
      {"staging tenants first, owners that may save as a dataset",
       {},
       {9'000'000'000'002, 9'000'000'000'001},
       {},
       R"({"userId":1,"name":"You","tenants":[],"memberships":[)"
       R"({"tenantId":9000000000002,"role":"owner","ownerId":1,"saveAsDataset":true},)"
       R"({"tenantId":9000000000001,"role":"owner","ownerId":1,"saveAsDataset":true},)"
       R"({"tenantId":9000000000000,"role":"owner","ownerId":1}],)"
       R"("iat":0,"exp":2305843009213693951,"jti":"desktop"})"},
      {"an identity with no library open",
       ann,
       {},
       {},
       R"({"userId":42,"name":"Ann","tenants":[],"memberships":[{"tenantId":9000000000000,"role":"owner","ownerId":42}],)"
       R"("iat":0,"exp":2305843009213693951,"jti":"desktop"})"},
      {"open libraries in the identity's order, with role, owner and flag; others left out",
       ann,
       {9'000'000'000'001},
       {99, 5, 12},
       R"({"userId":42,"name":"Ann","tenants":[],"memberships":[)"
       R"({"tenantId":9000000000001,"role":"owner","ownerId":42,"saveAsDataset":true},)"
       R"({"tenantId":9000000000000,"role":"owner","ownerId":42},)"
       R"({"tenantId":12,"role":"editor","ownerId":7,"saveAsDataset":true},)"
       R"({"tenantId":5,"role":"viewer"},)"
       R"({"tenantId":12,"role":"guest"}],)"
       R"("iat":0,"exp":2305843009213693951,"jti":"desktop"})"},
  };
  for (const DesktopPrincipalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Principal principal = desktop_api_principal(c.acting, c.staging, c.open);
    EXPECT_EQ(json::write_json_text(principal), c.json);
    // The shift needs a 64-bit operand, since 1 << 61 does not fit a 32-bit int; the result is the
    // 2305843009213693951 seen in the texts.
    EXPECT_EQ(principal.exp, (std::int64_t{1} << 61) - 1);
  }
}

}  // namespace
}  // namespace tabrix::core::desktop_principal_test
