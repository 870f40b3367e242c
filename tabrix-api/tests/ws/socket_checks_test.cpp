/*
 * Tests the checks made on a socket's credential, messages and followed datasets. The first three
 * tests call the functions directly with principals and rules built by hand, so each expected
 * result can be worked out from the values beside it. The later ones share a fixture that runs the
 * dataset check against a prepared world, or open sockets in it to see which messages a check
 * sends and what it leaves in the socket's state.
 */
#include "ws/socket_checks.hpp"

#include <gtest/gtest.h>

#include "tabrix-auth/trust.hpp"
#include "ws/command_world.hpp"

namespace tabrix::api::ws::socket_checks_test {
namespace {

using namespace test;
using access_test::link_to;

// The conversion's result is dereferenced unchecked, so pass only seconds it can represent.
core::UtcDateTime at_seconds(std::int64_t seconds) { return *core::UtcDateTime::from_unix_seconds(seconds, 0); }

struct HoldsCase {
  const char* name;
  std::uint64_t user;
  std::int64_t iat;
  std::int64_t exp;
  const char* client;  ///< an embed naming this client; nullptr: no embed
  bool holds;
};

TEST(CredentialHolds, ExpiryAndRevocationsOfUserAndClient) {
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auth::TrustStore trust(store::DocumentStore::memory(pool));
  const std::int64_t now = 1'000'000;
  core::TrustBlob blob;
  // The cut-off is 999'900, as `now` is 1'000'000: a credential of user 7 issued at 999'899 fails
  // and one issued at 999'901 holds. A credential issued in that very second is not covered.
  blob.revocations = {core::Revocation{7, at_seconds(now - 100)}};
  blob.client_revocations = {core::ClientRevocation{"gone", at_seconds(now - 100)}};
  (void)auth::install_trust_blob(trust, blob, std::nullopt);
  // User 8 has no revocation, so rows with that user fail only through expiry or through the
  // client. Expiry is exclusive: `exp` equal to `now` already fails.
  const std::vector<HoldsCase> cases = {
      {"expiring this very second", 8, now - 10, now, nullptr, false},
      {"one second before its expiry", 8, now - 10, now + 1, nullptr, true},
      {"issued before its user's revocation", 7, now - 101, now + 60, nullptr, false},
      {"issued after its user's revocation", 7, now - 99, now + 60, nullptr, true},
      {"an embed issued before its client's revocation", 8, now - 101, now + 60, "gone", false},
      {"an embed issued after its client's revocation", 8, now - 99, now + 60, "gone", true},
      {"an embed of another client", 8, now - 101, now + 60, "other", true},
      {"an embed without a client, of a revoked user", 7, now - 101, now + 60, "", false},
      {"an embed without a client, of a good user", 8, now - 101, now + 60, "", true},
  };
  for (const HoldsCase& c : cases) {
    core::Principal credential;
    credential.user_id = c.user;
    credential.iat = c.iat;
    credential.exp = c.exp;
    if (c.client) {
      std::optional<std::string> client;
      // An empty name leaves the optional unset, which gives an embed without a client. That
      // differs from a null pointer, which gives no embed at all.
      if (*c.client) client = c.client;
      credential.embed = core::EmbedScope{kNearest, 1, client, {}, std::nullopt, std::nullopt};
    }
    EXPECT_EQ(credential_holds(trust, credential, now), c.holds) << c.name;
  }
}

TEST(MessageWorkspace, OwnerIdThenLinkThenEmbedThenFirstOwnedMembership) {
  core::Principal owner_of_two = person(1, AccountRole::Viewer, 3);
  owner_of_two.memberships.push_back(core::Membership{4, AccountRole::Owner, std::nullopt, false, std::nullopt});
  owner_of_two.memberships.push_back(core::Membership{5, AccountRole::Owner, std::nullopt, false, std::nullopt});
  // The explicit id comes back as it is, although 9 is not among the memberships: this function
  // picks a workspace and does not check access to it.
  EXPECT_EQ(message_workspace(9, owner_of_two), 9u);
  EXPECT_EQ(message_workspace(std::nullopt, owner_of_two), 4u);
  EXPECT_EQ(message_workspace(std::nullopt, link_to(1, 6)), 6u);
  // The embed's workspace wins although the principal owns 4 and 5.
  EXPECT_EQ(message_workspace(std::nullopt, embedding(owner_of_two, 13)), kNearest);
  EXPECT_EQ(message_workspace(std::nullopt, person(1, AccountRole::Admin, 3)), 0u) << "owns nothing";
}

TEST(RuleFieldNames, SortedWithoutRepeatsThroughEveryNesting) {
  // The fields are met as b, a, b, c, a, across two alternatives and a key set. The last two
  // filters name none.
  const core::RowFilter rule = core::AllOf{{core::ValueRules{{{{"b", {"1"}}, {"a", {"2"}}}, {{"b", {"3"}}}}},
                                           core::KeySet{{"c", "a"}, {}}, core::NoRows{}, core::AllRows{}}};
  EXPECT_EQ(rule_field_names(rule), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rule_field_names(core::AllRows{}).empty());
}

class FollowCheck : public test::CommandWorld {
 protected:
  // Runs the check to its end. The workspace is fixed to `kNearest`, so a case varies only the
  // principal and the dataset.
  std::expected<FollowedDataset, std::string> follow(const core::Principal& who, std::uint64_t dataset) {
    return run(build_followed_dataset(state, who, kNearest, dataset));
  }
};

TEST_F(FollowCheck, RuleMemoAndExemption) {
  const core::RowFilter north = core::ValueRules{{{{"region", {"north"}}}}};
  const auto viewer = follow(person(10, AccountRole::Viewer), 20);
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(viewer->rule, north);
  ASSERT_TRUE(viewer->fields);
  // The memo carries the id and type of each field the rule names, here one.
  EXPECT_EQ(*viewer->fields, (std::vector<core::FieldDef>{{1, "region", core::FieldType::Text}}));
  EXPECT_FALSE(viewer->row_access_exempt);

  const auto admin = follow(person(10, AccountRole::Admin), 20);
  ASSERT_TRUE(admin) << admin.error();
  EXPECT_TRUE(admin->row_access_exempt);
  EXPECT_EQ(admin->rule, core::RowFilter(core::AllRows{}));
  // The memo is present but empty, since a rule that admits all rows names no field.
  ASSERT_TRUE(admin->fields);
  EXPECT_TRUE(admin->fields->empty());

  // The field the rule names is gone from dataset 26: the rule stays, the memo lacks it.
  const auto missing_field = follow(person(10, AccountRole::Viewer), 26);
  ASSERT_TRUE(missing_field) << missing_field.error();
  EXPECT_EQ(missing_field->rule, north);
  ASSERT_TRUE(missing_field->fields);
  EXPECT_TRUE(missing_field->fields->empty());

  // Dataset 28 has a rule but no schema to type it with.
  const auto no_schema = follow(person(10, AccountRole::Viewer), 28);
  // Unlike the missing field above, which only shortens the memo, a missing schema fails the whole
  // check.
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error(), "not found: dataset 28");

  const auto stranger = follow(person(10, AccountRole::Viewer, 99), 20);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "not a member of this tenant");
}

// An admin's embed is judged by row access (it carries no standing of its own): were it exempt,
// the relay would hand it every row its rule withholds.
TEST_F(FollowCheck, AnAdminsEmbedIsNeverExempt) {
  const auto embed = follow(embedding(person(10, AccountRole::Admin), 13), 20);
  ASSERT_TRUE(embed) << embed.error();
  EXPECT_FALSE(embed->row_access_exempt);
  EXPECT_EQ(embed->rule, core::RowFilter(core::ValueRules{{{{"region", {"north"}}}}}));
}

TEST_F(FollowCheck, AnExpiredCredentialStartsTheRefreshOnEveryAsk) {
  core::Principal expired = test::signed_in(person(10, AccountRole::Viewer), "Ann");
  // Expiring exactly now is enough to count as expired.
  expired.exp = kNow.count();
  TestSocket& client = sockets.open("c-1", expired);
  EXPECT_FALSE(current_socket_credential(state, *client.handle));
  const auto deadline = client.state([](const SocketState& s) { return s.refresh_deadline; });
  // Time must move between the two asks: otherwise a deadline set anew by the second would equal
  // the first and go unnoticed.
  sockets.clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(current_socket_credential(state, *client.handle));
  // Each ask sends its own `tokenRefresh`, but the deadline stays where the first ask put it, so
  // repeated asks cannot prolong the refresh.
  EXPECT_EQ(client.messages(), (std::vector<ServerMsg>{server::TokenRefresh{}, server::TokenRefresh{}}));
  EXPECT_EQ(client.state([](const SocketState& s) { return s.refresh_deadline; }), deadline);

  TestSocket& good = sockets.open("c-2", test::signed_in(person(10, AccountRole::Viewer), "Ann"));
  EXPECT_TRUE(current_socket_credential(state, *good.handle));
  EXPECT_TRUE(good.messages().empty());
}

}  // namespace
}  // namespace tabrix::api::ws::socket_checks_test
