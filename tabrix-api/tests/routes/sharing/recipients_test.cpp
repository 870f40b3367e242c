// The tracked recipients of a report's link over HTTP, read back from the stored catalog: labels
// trimmed and counted in characters, a link made on the first recipient, the list's order, a PUT
// tag refused by its form before any read or for its absence, and DELETE saving every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "routes/sharing/link_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::link_recipients_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::Seed;
using test::member_of;
using test::report_links::LinkWorld;
using test::report_links::rfc;
using test::report_links::text_member;
using test::report_links::url_safe;
using test::route_answers::shown;

// The body goes through the JSON writer, so a label with characters that need escaping can be
// passed as it is.
std::string label_body(const std::string& label) {
  core::json::Object body;
  body.push_back_unchecked("label", label);
  return core::json::to_compact(core::json::Value(std::move(body)));
}

// The first POST meets a report without a link and has to make one, switched off, before the
// recipient can be stored in it. The later labels probe the length limit and the blank forms.
TEST(LinkRecipients, ALabelIsTrimmedAndCountedInCharactersAndTheFirstRecipientMakesTheLink) {
  LinkWorld w;
  const core::test::HttpAnswer added = w.send("POST", w.board, "/recipients", R"({"label":"  Ann at Sales \t"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string tag = text_member(added.body, "tag");
  EXPECT_TRUE(url_safe(tag, 12)) << tag;
  // A fresh recipient has no updatedAt in its answer; the key appears once it has been relabelled.
  // The whole text is compared, so an extra key would fail.
  EXPECT_EQ(added.body, R"({"reportId":)" + std::to_string(w.board) + R"(,"tag":")" + tag +
                            R"(","label":"Ann at Sales","createdBy":1,"createdAt":")" + rfc(w.now()) +
                            R"(","openCount":0})");
  const auto link = w.stored_link(w.board);
  ASSERT_TRUE(link && link->token);
  EXPECT_FALSE(link->enabled);
  EXPECT_EQ(link->recipients.at(tag).label, "Ann at Sales");
  // The GET has to answer the token made along with the recipient and not mint another.
  EXPECT_NE(w.send("GET", w.board).body.find(*link->token), std::string::npos) << "the link the recipient made";

  // 255 times a two-byte character is 510 bytes, so a limit counted in bytes would refuse this
  // label.
  std::string most;
  for (int i = 0; i < 255; ++i) most += "é";
  const std::string refused =
      R"(400 {"error":"invalid","message":"invalid: say who the link is for, in up to 255 characters"})";
  // With a space at either end the label is 257 characters long. It passes because trimming comes
  // before counting.
  EXPECT_EQ(w.send("POST", w.board, "/recipients", label_body(" " + most + " ")).status, 200) << "255 two-byte characters";
  EXPECT_EQ(shown(w.send("POST", w.board, "/recipients", label_body(most + "é"))), refused);
  // A missing label is treated like a blank one and gets the 400 with the same message, whereas
  // the expiry route answers 422 for its missing key.
  for (const char* body : {R"({"label":""})", R"({"label":" \n "})", "{}"})
    EXPECT_EQ(shown(w.send("POST", w.board, "/recipients", body)), refused) << body;
  // Ann and the 255-character label; none of the refused bodies left a recipient behind.
  EXPECT_EQ(w.stored_link(w.board)->recipients.size(), 2u);
}

TEST(LinkRecipients, TheListIsNewestFirstThenByTag) {
  LinkWorld w;
  EXPECT_EQ(shown(w.send("GET", w.board, "/recipients")), "200 []") << "no link";
  std::vector<std::string> tags;
  // The clock does not move between these two, so they share a createdAt and their order has to
  // come from the tags.
  for (const char* label : {"First", "Second"}) {
    const core::test::HttpAnswer added = w.send("POST", w.board, "/recipients", label_body(label));
    ASSERT_EQ(added.status, 200) << added.body;
    tags.push_back(text_member(added.body, "tag"));
  }
  w.world.engine_clock->advance(1s);
  const core::test::HttpAnswer newest = w.send("POST", w.board, "/recipients", label_body("Newest"));
  // Tags are not known beforehand, so the order of making says nothing about their order. Sorting
  // them here gives the sequence the list must follow.
  std::sort(tags.begin(), tags.end());
  const core::test::HttpAnswer listed = w.send("GET", w.board, "/recipients");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::size_t at_newest = listed.body.find(text_member(newest.body, "tag"));
  const std::size_t at_first = listed.body.find(tags[0]);
  const std::size_t at_second = listed.body.find(tags[1]);
  EXPECT_LT(at_newest, at_first) << listed.body;
  EXPECT_LT(at_first, at_second) << "the same instant in tag order: " << listed.body;
  // The 2 extra characters are the opening bracket and the comma after the first entry, so the
  // list must begin with the exact text that POST answered.
  EXPECT_EQ(listed.body.substr(0, newest.body.size() + 2), "[" + newest.body + ",") << "each view as POST answered it";
}

// The two refusals differ in their wording: a malformed tag gives "tracked link ...", an unused
// one "not found: tracked link ...". The read count confirms that the first is decided from the
// path alone.
TEST(LinkRecipients, APutTagIsRefusedByItsFormBeforeAnyReadAndByItsAbsenceAfter) {
  LinkWorld w;
  const core::test::HttpAnswer added = w.send("POST", w.board, "/recipients", label_body("Ann"));
  const std::string tag = text_member(added.body, "tag");
  // One character short of 12, one too many, and the right length with a character that a tag may
  // not hold.
  for (const std::string& bad : {std::string(11, 'a'), std::string(13, 'a'), std::string("aaaaaaaaaaa.")}) {
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.send("PUT", w.board, "/recipients/" + bad, label_body("Bob"))),
              R"(404 {"error":"notFound","message":"tracked link )" + bad + R"("})");
    EXPECT_EQ(w.world.reads(), reads) << bad;
  }
  const std::string unknown(12, 'Z');
  EXPECT_EQ(shown(w.send("PUT", w.board, "/recipients/" + unknown, label_body("Bob"))),
            R"(404 {"error":"notFound","message":"not found: tracked link ZZZZZZZZZZZZ"})");
  // Both the label and the tag are wrong here, and the answer is about the label, so the label is
  // checked before the tag is looked up.
  EXPECT_EQ(w.send("PUT", w.board, "/recipients/" + unknown, label_body(" ")).body.find("say who the link is for") !=
                std::string::npos,
            true)
      << "the label first";

  // The 3 s separate the two times in the answer: createdAt must stay at now - 3 s while updatedAt
  // becomes now.
  w.world.engine_clock->advance(3s);
  const core::test::HttpAnswer relabelled = w.send("PUT", w.board, "/recipients/" + tag, label_body(" Bob "));
  ASSERT_EQ(relabelled.status, 200) << relabelled.body;
  EXPECT_EQ(relabelled.body, R"({"reportId":)" + std::to_string(w.board) + R"(,"tag":")" + tag +
                                 R"(","label":"Bob","createdBy":1,"createdAt":")" + rfc(w.now_plus(-3s)) +
                                 R"(","updatedAt":")" + rfc(w.now()) + R"(","openCount":0})");
}

// Removing an unknown tag is tried twice, without a link and with one. Both times it answers false
// and still writes the catalog once.
TEST(LinkRecipients, DeleteSavesEveryTimeAndNeverMakesALink) {
  LinkWorld w;
  const std::string unknown(12, 'Z');
  const std::uint64_t writes = w.world.faults->writes_seen();
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/recipients/" + unknown)), R"(200 {"removed":false})");
  EXPECT_EQ(w.world.faults->writes_seen(), writes + 1) << "the catalog saved";
  EXPECT_FALSE(w.stored_link(w.board)) << "no link made";

  const std::string tag = text_member(w.send("POST", w.board, "/recipients", label_body("Ann")).body, "tag");
  const std::string catalog = w.world.file("u7/catalog.json").value_or("");
  // Counted anew, because the POST in between wrote as well.
  const std::uint64_t before = w.world.faults->writes_seen();
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/recipients/" + unknown)), R"(200 {"removed":false})");
  // The routed store's versions are content tags, so the save shows as a write of the same bytes.
  EXPECT_EQ(w.world.faults->writes_seen(), before + 1) << "the catalog saved again";
  EXPECT_EQ(w.world.file("u7/catalog.json"), catalog);
  // The first removal finds the tag and the second does not; repeating it is no error.
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/recipients/" + tag)), R"(200 {"removed":true})");
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/recipients/" + tag)), R"(200 {"removed":false})");
  // The link itself stays when its last recipient goes.
  EXPECT_TRUE(w.stored_link(w.board)->recipients.empty());
}

// The tag used is well formed though unused, so the viewer's 403 on PUT and DELETE comes from the
// permission and not from the tag.
TEST(LinkRecipients, EveryRouteNeedsEditAndADeletedReportIsNotFound) {
  if (!test::RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  LinkWorld w;
  Seed(w.world).grant_report(w.board, 21, core::AccessLevel::View);
  Seed(w.world).grant_report(w.board, 22, core::AccessLevel::Edit);
  const Headers viewer = w.world.person(21, {member_of(7, AccountRole::Viewer)});
  const Headers editor = w.world.person(22, {member_of(7, AccountRole::Editor)});
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string tag(12, 'Z');
  EXPECT_EQ(shown(w.send("GET", w.board, "/recipients", "", viewer)), needs_edit);
  EXPECT_EQ(shown(w.send("POST", w.board, "/recipients", label_body("Ann"), viewer)), needs_edit);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/recipients/" + tag, label_body("Ann"), viewer)), needs_edit);
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/recipients/" + tag, "", viewer)), needs_edit);
  // The editor's POST also makes the link here, since the viewer's refused requests left none.
  EXPECT_EQ(w.send("POST", w.board, "/recipients", label_body("Ann"), editor).status, 200);
  EXPECT_NE(w.send("GET", w.board, "/recipients", "", editor).body.find(R"("createdBy":22)"), std::string::npos);

  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.at(w.board).deleted = true; });
  const std::string not_found =
      R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(w.board) + R"("})";
  EXPECT_EQ(shown(w.send("GET", w.board, "/recipients")), not_found);
  EXPECT_EQ(shown(w.send("POST", w.board, "/recipients", label_body("Ann"))), not_found);
}

}  // namespace
}  // namespace tabrix::api::link_recipients_test
