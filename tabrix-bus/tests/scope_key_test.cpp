// Scope keys: every message kind's key, as a table, and the edges of its numbers and texts.
#include "tabrix-bus/scope_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tabrix::bus {
namespace {

namespace m = core::bus;
namespace ev = core::events;
using core::BusMsg;
using core::EmbedScope;
using core::Principal;
using core::UserRef;

// Sets only the user id and the name; the other members keep their defaults, as the key depends on
// the user id alone.
Principal principal_of(std::uint64_t user) {
  Principal p;
  p.user_id = user;
  p.name = "Ann";
  return p;
}

// Within a row the ids mostly differ from the other numbers, so a key built from the wrong member
// or in the wrong order shows up. For example, RecordsChanged{3, 42, 7, 9} must give
// "tabrix:ds:3:42", with neither 7 nor 9 in it.
TEST(ScopeKey, EveryKindOfMessageByTheTable) {
  const struct {
    BusMsg msg;
    std::string key;
  } cases[] = {
      {m::Engine{ev::RecordsChanged{3, 42, 7, 9, nullptr}}, "tabrix:ds:3:42"},
      {m::Engine{ev::DatasetReplaced{3, 42, 1, 2}}, "tabrix:ds:3:42"},
      {m::Engine{ev::RowAccessChanged{3, 42, 1, 2}}, "tabrix:ds:3:42"},
      {m::Engine{ev::DefinitionChanged{5, 11, 4, 8}}, "tabrix:rp:5:11"},
      {m::Engine{ev::CatalogChanged{7}}, "tabrix:cat:7"},
      {m::Engine{ev::ConnectionChanged{7, "conn-99"}}, "tabrix:conn:7"},
      {m::DatasetEdited{3, 42, {1, "Ann"}, {1, 2, 3}, 4, 5}, "tabrix:ds:3:42"},
      {m::Lock{5, 11, UserRef{1, "Ann"}, "c1", std::nullopt, std::nullopt}, "tabrix:rp:5:11"},
      {m::EditRequested{5, 11, "c1", {2, "Bo"}}, "tabrix:rp:5:11"},
      {m::Presence{5, 11, "c2", std::nullopt}, "tabrix:rp:5:11"},
      {m::Revoked{0}, "tabrix:user:0"},
      {m::ClientRevoked{"desk-7"}, "tabrix:client:desk-7"},
      {m::RefreshAll{}, "tabrix:all"},
      {m::Reauth{"conn-1", principal_of(12)}, "tabrix:user:12"},
      {m::TenantDeleted{8}, "tabrix:tenant:8"},
      {m::GrantsRevoked{8, {{1, 2}}}, "tabrix:tenant:8"},
      {m::AccountChanged{8, {3}}, "tabrix:tenant:8"},
      // The edges: the largest id in all its digits, client ids copied as they are.
      {m::Revoked{std::numeric_limits<std::uint64_t>::max()}, "tabrix:user:18446744073709551615"},
      {m::Engine{ev::RecordsChanged{std::numeric_limits<std::uint64_t>::max(), 0, 0, 0, nullptr}},
       "tabrix:ds:18446744073709551615:0"},
      {m::ClientRevoked{""}, "tabrix:client:"},
      {m::ClientRevoked{"a:b"}, "tabrix:client:a:b"},
      {m::ClientRevoked{" Mixed Case "}, "tabrix:client: Mixed Case "},
  };
  // The expected key is added to the failure text because the loop shares one assertion, and the
  // key helps to find the row that failed.
  for (const auto& c : cases) EXPECT_EQ(scope_key(c.msg), c.key) << c.key;
}

// Both messages must land on the same channel: for user 77 each gives "tabrix:user:77". The
// connection id and the embed scope are filled in to show that neither changes the key.
TEST(ScopeKey, AReauthIsKeyedByItsPrincipalsUserLikeARevocation) {
  // Covers both ends of the id's range, zero and the largest 64-bit value, with an ordinary id
  // between them. The explicit types give the braced list a single element type.
  for (const std::uint64_t user : {std::uint64_t{0}, std::uint64_t{77}, std::numeric_limits<std::uint64_t>::max()}) {
    Principal p = principal_of(user);
    p.embed = EmbedScope{};
    EXPECT_EQ(scope_key(m::Reauth{"any-connection:9", p}), scope_key(m::Revoked{user}));
  }
}

}  // namespace
}  // namespace tabrix::bus
