/*
 * Checks how bus messages are written to JSON and read back, with the exact text on both sides. A
 * message is a union whose `kind` tag names the variant; `write_bus_msg` puts the tag first, while
 * `read_bus_msg` takes it at any place in an object, or as the first element of an array. The
 * tests go from single texts through a round trip of the variants to the refusals, then to the
 * event and the principal that two of the variants carry. The last one reads from an already
 * parsed value instead of text, where the tag may also be a number.
 */
#include "tabrix-core/workspace/bus_msg.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

// Turns the outcome into one string for the refusal tables. A text that is read gives "ok", which
// matches no expected message, so an accepted text fails its row.
std::string bus_msg_error(std::string_view text) {
  auto r = read_bus_msg(text);
  return r ? "ok" : r.error().to_string();
}

TEST(BusMsg, WritesTheTagFirstAndOptionalMembersAsNull) {
  // All four optional members are empty. They are written as `null`, and the last check in this
  // group shows that leaving them out reads the same.
  const BusMsg free_lock = bus::Lock{7, 12, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::string text =
      R"({"kind":"lock","tenant":7,"report_id":12,"holder":null,"holder_connection":null,"expires_at":null,"broken_connection":null})";
  EXPECT_EQ(write_bus_msg(free_lock), text);
  EXPECT_EQ(read_bus_msg(text).value(), free_lock);
  EXPECT_EQ(read_bus_msg(R"({"kind":"lock","tenant":7,"report_id":12})").value(), free_lock);

  // 1714552200 is 08:30:00 UTC on 1 May 2024, hence the expected text. The lock's own members have
  // underscores in their names, while the user inside it is written with `userId`.
  const BusMsg held = bus::Lock{7, 12, UserRef{3, "Ann"}, "c1", utc(1714552200), std::nullopt};
  EXPECT_EQ(write_bus_msg(held),
            R"({"kind":"lock","tenant":7,"report_id":12,"holder":{"userId":3,"name":"Ann"},)"
            R"("holder_connection":"c1","expires_at":"2024-05-01T08:30:00Z","broken_connection":null})");
}

TEST(BusMsg, EveryVariantRoundTrips) {
  // Optional parts appear both filled and empty, as in the two presences and the two principals.
  // The first principal has a negative `iat`, so that number must survive as signed. The changed
  // records sit behind a shared pointer, and the message read back builds its own, so equality has
  // to compare the rows and not the pointers.
  const BusMsg messages[] = {
      bus::Engine{events::CatalogChanged{1}},
      bus::Engine{events::RecordsChanged{1, 2, 3, 4,
                                         std::make_shared<const RowObjects>(RowObjects{
                                             json::Object{{"__rowId", 5}, {"__version", 1}, {"Region", "North"}}})}},
      bus::Engine{events::ConnectionChanged{1, "conn-7"}},
      bus::DatasetEdited{1, 2, UserRef{3, "B"}, EditCounts{4, 5, 6}, 7, 8},
      bus::EditRequested{1, 2, "conn", UserRef{3, "B"}},
      bus::Presence{1, 2, "conn", PresenceEntry{3, "B", "edit", 4}},
      bus::Presence{1, 2, "conn", std::nullopt},
      bus::Revoked{9},
      bus::ClientRevoked{"svc-1"},
      bus::RefreshAll{},
      bus::Reauth{"conn", Principal{3, "Ann", {7}, {Membership{7, AccountRole::Editor, 40, true, "eu-1"}},
                                    LinkScope{7, 12, std::nullopt, std::nullopt}, -5, 1714552200, "t-1",
                                    AskScope{5, 7, {{12, {"a"}}}, false, std::nullopt},
                                    EmbedScope{7, 12, "app", {"https://a.example"}, std::nullopt, 8}}},
      bus::Reauth{"conn", Principal{3, "Ann", {}, {}, std::nullopt, 0, 0, "t-2", std::nullopt, std::nullopt}},
      bus::TenantDeleted{1},
      bus::GrantsRevoked{1, {{10, 20}, {11, 21}}},
      bus::AccountChanged{1, {3, 4}},
  };
  for (const BusMsg& m : messages) {
    const std::string text = write_bus_msg(m);
    auto back = read_bus_msg(text);
    // Must hold before `*back` is used below; the message shows the text together with the
    // refusal.
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, m) << text;
    // Writing the message read back must give the same bytes, which catches a member that reads as
    // equal but is written in another form.
    EXPECT_EQ(write_bus_msg(*back), text);
    // Takes the second way in: the text is first parsed to a JSON value and the message read from
    // that. Both ways must agree.
    EXPECT_EQ(json::read_json_value<BusMsg>(*json::parse_value(text)).value(), m) << text;
  }
  // A variant without members is written as its tag alone.
  EXPECT_EQ(write_bus_msg(bus::RefreshAll{}), R"({"kind":"refreshAll"})");
  // A grant is a pair of ids and is written as a two-element array, not as an object.
  EXPECT_EQ(write_bus_msg(bus::GrantsRevoked{1, {{10, 20}}}), R"({"kind":"grantsRevoked","tenant":1,"grants":[[10,20]]})");
}

TEST(BusMsg, ReadingAcceptsTheTagAnywhereAndTheArrayForm) {
  // The tag stands after a member here, so that member has to be kept until the variant is known.
  EXPECT_EQ(read_bus_msg(R"({"tenant":1,"kind":"tenantDeleted"})").value(), BusMsg(bus::TenantDeleted{1}));
  // `refreshAll` has no members, so `tenant` is an unknown key and is ignored.
  EXPECT_EQ(read_bus_msg(R"({"kind":"refreshAll","tenant":1})").value(), BusMsg(bus::RefreshAll{}));
  // In the array form the tag comes first and the members follow by position.
  EXPECT_EQ(read_bus_msg(R"(["refreshAll"])").value(), BusMsg(bus::RefreshAll{}));
  // An absent `entry` and a `null` one must give the same message.
  EXPECT_EQ(read_bus_msg(R"({"kind":"presence","tenant":1,"report_id":2,"connection":"c"})").value(),
            read_bus_msg(R"({"kind":"presence","tenant":1,"report_id":2,"connection":"c","entry":null})").value());
  // Here the optional members need their `null`: positions carry the meaning, and the refusals
  // below show that a lock with three members instead of six is turned down.
  EXPECT_EQ(read_bus_msg(R"(["lock",7,12,null,null,null,null])").value(),
            BusMsg(bus::Lock{7, 12, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // White space after the message, such as a line's newline, is no trailing input.
  EXPECT_EQ(read_bus_msg("{\"kind\":\"revoked\",\"user_id\":1}\n").value(), BusMsg(bus::Revoked{1}));
  // An expiry given with an offset is held in UTC and written back with "Z".
  auto lock = read_bus_msg(R"({"kind":"lock","tenant":1,"report_id":2,"expires_at":"2024-05-01T10:30:00+02:00"})");
  // Needed before the result is dereferenced for its expiry.
  ASSERT_TRUE(lock);
  // 10:30 at +02:00 is 08:30 UTC, the same moment as in the held lock above.
  EXPECT_EQ(std::get<bus::Lock>(*lock).expires_at, utc(1714552200));
}

// A variant's members are held aside until the tag is known, so refusals among them point at the
// end of the message.
TEST(BusMsg, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Faults in the tag are placed at the tag: `"Lock"` fills columns 9 to 14 and is refused at 14,
  // and a second `kind` at the end of its key, 21. A missing `user_id` is reported at the closing
  // brace, 18. Lengths in the array form leave the tag out, so `["refreshAll",1]` has length 1 and
  // `["lock",7,12,null]` length 3. Numbers must be whole and fit: `1.0` is refused, and so is
  // 4294967296, one more than 32 unsigned bits hold.
  const Case cases[] = {
      {R"(["refreshAll",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 16"},
      {R"({"kind":"revoked"})", "missing field `user_id` at line 1 column 18"},
      {R"({"kind":"revoked","user_id":1,"user_id":2})", "duplicate field `user_id` at line 1 column 42"},
      {R"({"kind":"Lock"})",
       "unknown variant `Lock`, expected one of `engine`, `datasetEdited`, `lock`, `editRequested`, "
       "`presence`, `revoked`, `clientRevoked`, `refreshAll`, `reauth`, `tenantDeleted`, `grantsRevoked`, "
       "`accountChanged` at line 1 column 14"},
      {R"({"kind":"tenantDeleted","tenant":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"kind":"tenantDeleted","tenant":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 37"},
      {R"({"kind":"datasetEdited","tenant":1,"dataset_id":2,"by":{"userId":1,"name":"a"},)"
       R"("edits":{"updated":0,"added":0,"deleted":0},"generation":4294967296,"manifest_version":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 168"},
      {R"({"kind":"revoked","user_id":1}x)", "trailing characters at line 1 column 31"},
      {R"({"kind":"editRequested","tenant":1,"report_id":2,"by":{"userId":1,"name":"a"}})",
       "missing field `holder_connection` at line 1 column 78"},
      {R"("lock")", "invalid type: string \"lock\", expected internally tagged enum BusMsg at line 1 column 6"},
      {R"({"kind":"lock","kind":"lock"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"tenant":1})", "missing field `kind` at line 1 column 12"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"(["lock",7,12,null])", "invalid length 3, expected struct variant BusMsg::Lock with 6 elements at line 1 column 18"},
      {R"({"kind":"grantsRevoked","tenant":1,"grants":[[1]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 50"},
      {R"({"kind":"grantsRevoked","tenant":1,"grants":[[1,2,3]]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 54"},
      {R"({"kind":"lock","tenant":1,"report_id":2,"expires_at":"2024-05-01T10:30:00ZX"})",
       "trailing input at line 1 column 77"},
  };
  // The text is added to the failure so that the row at fault can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(bus_msg_error(c.text), c.error) << c.text;
}

// The event and the principal have forms of their own; both are read from the message's held
// content, where an event may name its variant by number and a role may be given as {"word":{}}.
TEST(BusMsg, CarriesATypedEventAndPrincipal) {
  // The word `event` occurs twice in the expected text: outside it is the message's member, inside
  // it is the event's own tag.
  const BusMsg engine = bus::Engine{events::CatalogChanged{7}};
  const std::string engine_text = R"({"kind":"engine","event":{"event":"catalogChanged","tenant":7}})";
  EXPECT_EQ(write_bus_msg(engine), engine_text);
  EXPECT_EQ(read_bus_msg(engine_text).value(), engine);
  // Everything lenient at once: the event comes before the message's tag, its own tag is the
  // number 4 and stands after a member, and the unknown `x` is skipped.
  EXPECT_EQ(read_bus_msg(R"({"event":{"tenant":7,"event":4,"x":[1]},"kind":"engine"})").value(), engine);
  // Array forms nest: the inner array again starts with its tag, followed by the tenant.
  EXPECT_EQ(read_bus_msg(R"(["engine",["catalogChanged",7]])").value(), engine);

  // The optional parts stay empty. Unlike a lock's, they are left out of the text and not written
  // as `null`; in the membership only the tenant and the role remain.
  Principal ann;
  ann.user_id = 3;
  ann.name = "Ann";
  ann.tenants = {7};
  ann.memberships = {Membership{7, AccountRole::Viewer, std::nullopt, false, std::nullopt}};
  ann.iat = 1;
  ann.exp = 2;
  ann.jti = "j";
  const BusMsg reauth = bus::Reauth{"c1", ann};
  const std::string reauth_text =
      R"({"kind":"reauth","connection":"c1","principal":{"userId":3,"name":"Ann","tenants":[7],)"
      R"("memberships":[{"tenantId":7,"role":"viewer"}],"iat":1,"exp":2,"jti":"j"}})";
  EXPECT_EQ(write_bus_msg(reauth), reauth_text);
  EXPECT_EQ(read_bus_msg(reauth_text).value(), reauth);
  // The same principal with its members in another order and the role as an object with an empty
  // body. It must equal the one built above, not merely be accepted.
  EXPECT_EQ(read_bus_msg(R"({"kind":"reauth","connection":"c1","principal":{"jti":"j","userId":3,"name":"Ann",)"
                         R"("tenants":[7],"memberships":[{"role":{"viewer":{}},"tenantId":7}],"iat":1,"exp":2}})")
                .value(),
            reauth);
}

TEST(BusMsg, RefusalsOfTheCarriedEventAndPrincipal) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Even a fault deep inside the event or principal is placed at the end of the whole message,
  // because these parts are read from held content. In the row without `tenant` the event closes
  // at column 51 and the message at 52, and 52 is reported. A repeated tag or member inside the
  // event is still noticed, and role names must match in case, so `Owner` is unknown.
  const Case cases[] = {
      {R"({"kind":"engine"})", "missing field `event` at line 1 column 17"},
      {R"({"kind":"engine","event":{"event":"catalogChanged"}})", "missing field `tenant` at line 1 column 52"},
      {R"({"kind":"engine","event":{"event":"catalogChanged","tenant":1,"event":"catalogChanged"}})",
       "duplicate field `event` at line 1 column 88"},
      {R"({"kind":"engine","event":{"event":"catalogChanged","tenant":1,"tenant":1}})",
       "duplicate field `tenant` at line 1 column 74"},
      {R"({"kind":"engine","event":"catalogChanged"})",
       "invalid type: string \"catalogChanged\", expected internally tagged enum EngineEvent at line 1 column 42"},
      {R"({"kind":"engine","event":{"event":"recordsChanged","tenant":1,"dataset_id":2,"generation":4294967296,)"
       R"("manifest_version":3,"records":[]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 136"},
      {R"({"kind":"reauth","connection":"c","principal":null})",
       "invalid type: null, expected struct Principal at line 1 column 51"},
      {R"({"kind":"reauth","connection":"c","principal":{"userId":1,"name":"B","iat":0,"exp":0,"jti":"j"}})",
       "missing field `tenants` at line 1 column 96"},
      {R"({"kind":"reauth","connection":"c","principal":{"userId":1,"name":"B","tenants":[],"iat":0,"exp":0,"jti":"j",)"
       R"("memberships":[{"tenantId":1,"role":"Owner"}]}})",
       "unknown variant `Owner`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner` at line 1 "
       "column 155"},
  };
  for (const Case& c : cases) EXPECT_EQ(bus_msg_error(c.text), c.error) << c.text;
}

TEST(BusMsg, TagGivenAsIndexOnlyInsideHeldContent) {
  // A union read from content held aside by an enclosing union may name its variant by number.
  const json::Value content = *json::parse_value(R"({"kind":5,"user_id":3})");
  // The `Buffered` kind marks the value as held content, and this is what admits a number as the
  // tag. In plain text `{"kind":1}` is refused, as the table of refusals shows.
  json::ValueSource held(content, json::Source::Kind::Buffered);
  BusMsg m;
  ASSERT_TRUE(json::read_json(held, m));
  // Numbers count from 0 in the order in which the unknown variant message lists the names: engine
  // is 0, presence 4 and revoked 5.
  EXPECT_EQ(m, BusMsg(bus::Revoked{3}));
  // Twelve variants make 11 the highest valid number, so 12 is the first one refused.
  const json::Value out_of_range = *json::parse_value(R"({"kind":12})");
  json::ValueSource held2(out_of_range, json::Source::Kind::Buffered);
  // The message ends without line and column, since a parsed value has no text to point into.
  EXPECT_EQ(json::read_json(held2, m).error().to_string(),
            "invalid value: integer `12`, expected variant index 0 <= i < 12");
}

}  // namespace
}  // namespace tabrix::core
