// The check every query text passes before it is kept, and the changes that save, approve and
// revoke texts and actions, each on a state in memory.
#include "approvals/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::desktop {
namespace text_rules_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using connect::ConnectionWriteback;
using connect::LocalText;
using core::SourceType;
using connect::TextInput;
using core::TextParameter;

// Saves under test mostly use the first instant and later edits or approvals the second, so a
// stored time shows which call last wrote it.
const core::UtcDateTime kRulesNow = *core::parse_rfc3339_utc("2025-03-04T05:06:07Z");
const core::UtcDateTime kRulesLater = *core::parse_rfc3339_utc("2025-03-05T00:00:00Z");

// Statements whose scanner findings are known: none, one "warn" (a literal beside an unused
// declared parameter), one "review" (an always-true OR) and one "refuse" (a deliberate delay).
constexpr const char* kPlainRead = "SELECT region, amount FROM sales WHERE region = @region";
// The statement draws its warning only when the caller declares @region, so the tests pass it
// together with that parameter.
constexpr const char* kWarnRead = "SELECT * FROM sales WHERE region = 'west'";
constexpr const char* kReviewRead = "SELECT * FROM sales WHERE amount > 1 OR 1=1";
constexpr const char* kRefusedRead = "SELECT pg_sleep(5)";

// Leaves the other fields at their defaults. An unset delimiter is not the same as an empty one:
// the unset one is absent from the JSON, and CheckTable passes an empty one on purpose.
TextParameter text_param(std::string name, std::optional<std::string> delimiter = std::nullopt) {
  TextParameter p;
  p.name = std::move(name);
  p.delimiter = std::move(delimiter);
  return p;
}

// Id 0 asks for a new text, any other id edits the kept text with that number. The last field,
// `typed`, starts false; tests that need it set it afterwards.
TextInput text_input(std::string name, std::string text, std::vector<TextParameter> parameters = {},
                     std::uint64_t id = 0, std::string kind = "read") {
  return TextInput{id, std::move(name), std::move(kind), std::move(text), std::move(parameters), false};
}

// A read that passes with no findings, so it is approved as soon as it is saved. Tests about ids,
// names and limits use it to keep the scanner out of their results.
TextInput region_input(std::string name, std::uint64_t id = 0) {
  return text_input(std::move(name), kPlainRead, {text_param("@region")}, id);
}

std::string rules_error_json(const connect::CmdError& error) { return json::to_compact(connect::cmd_error_value(error)); }

// Folds success and refusal into one string so that a table row can compare either. The name is
// the checked one, which makes trimming visible: "  Sales " would come back as "ok Sales clear".
std::string rules_check_outcome(const TextInput& input) {
  auto checked = check_query_text(SourceType::PostgreSql, input, kRulesNow);
  if (checked) return "ok " + checked->name + " " + checked->review_state;
  return rules_error_json(checked.error());
}

// Repeats bytes as they are, so a piece of several UTF-8 bytes stays a whole character in each
// copy.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each row is a valid input with one thing changed, and a refusal is compared as whole JSON, so
// code, message and detail are all fixed here.
TEST(TextRulesTest, CheckTable) {
  // Exactly 100 characters but 200 bytes, as both letters take two bytes in UTF-8. The row that
  // accepts it shows the limit counts characters; one more "x" makes 101 and is refused.
  const std::string hundred = repeated("é", 99) + "ß";
  std::vector<TextParameter> many;
  // Names @p0 to @p100, which is one parameter above the limit of 100.
  for (int i = 0; i < 101; ++i) many.push_back(text_param("@p" + std::to_string(i)));
  const std::string no_name =
      R"({"code":"invalidText","message":"A query text needs a name of 1 to 100 characters."})";
  // The delimiter rows count characters too: "·;," is three characters in four bytes and passes,
  // while ";;;;" is four characters and fails. The name rows with blanks show that trimming comes
  // first, and that it covers the wide space U+3000 as well as tabs and spaces.
  struct Case {
    TextInput input;
    std::string outcome;
  } cases[] = {
      {region_input("  " + hundred + "\t"), "ok " + hundred + " clear"},
      {region_input(hundred + "x"), no_name},
      {region_input(" \u3000 "), no_name},
      {region_input(""), no_name},
      {text_input("Sales", kPlainRead, {text_param("@region")}, 0, "Read"),
       R"({"code":"invalidText","message":"A query text is a read or a write."})"},
      {text_input("Sales", "SELECT 1", many),
       R"({"code":"invalidText","message":"A query text declares at most 100 parameters."})"},
      {text_input("Sales", kPlainRead, {text_param("region")}),
       R"({"code":"invalidText","message":"'region' is not a parameter name (@ then letters, digits or _)."})"},
      {text_input("Sales", "SELECT @a", {text_param("@a"), text_param("@A")}),
       R"({"code":"invalidText","message":"'@A' is declared twice."})"},
      {text_input("Sales", "SELECT @a", {text_param("@a", "")}), "ok Sales clear"},
      {text_input("Sales", "SELECT @a", {text_param("@a", "·;,")}), "ok Sales clear"},
      {text_input("Sales", "SELECT @a", {text_param("@a", ";;;;")}),
       R"({"code":"invalidText","message":"The delimiter of @a is 1 to 3 characters."})"},
      {text_input("Sales", "INSERT INTO t VALUES (1)"),
       R"({"code":"textRefused","message":"A insert statement can't be saved as a read text.",)"
       R"("detail":{"reason":null,"line":0,"statementKind":"insert"}})"},
      {text_input("Sales", "SELECT 1", {}, 0, "write"),
       R"({"code":"textRefused","message":"A select statement can't be saved as a write text.",)"
       R"("detail":{"reason":null,"line":0,"statementKind":"select"}})"},
      {text_input("Sales", "SELECT 1;\nSELECT 2"),
       R"({"code":"textRefused","message":"The text can't be saved: multipleStatements (line 2).",)"
       R"("detail":{"reason":"multipleStatements","line":2,"statementKind":""}})"},
      {text_input("Sales", "SELECT * FROM t WHERE a = @x"),
       R"({"code":"invalidText","message":"@x is used but not declared (line 1)."})"},
      {text_input("Sales", kRefusedRead),
       R"({"code":"textRefusedByScanner","message":"The text matches a pattern that is never allowed; rewrite it.",)"
       R"x("detail":{"findings":[{"patternId":"timing","severity":"refuse","line":1,"excerpt":"SELECT pg_sleep(5)"}]}})x"},
      {text_input("Sales", kWarnRead, {text_param("@region")}), "ok Sales clear"},
      {text_input("Sales", kReviewRead), "ok Sales pendingReview"},
      {text_input("Sales", "UPDATE sales SET amount = @a", {text_param("@a")}, 0, "write"), "ok Sales clear"},
  };
  // Rows have no label, so a failure prints the name and text of its input to tell which one
  // broke.
  for (const Case& c : cases) {
    EXPECT_EQ(rules_check_outcome(c.input), c.outcome) << c.input.name << " / " << c.input.text;
  }
}

// Compares the whole JSON, so a field added, dropped or reordered in the kept form fails here. Id
// 7 passes through although no state holds such a text: the check looks at the input alone.
TEST(TextRulesTest, CheckedTextIsWholeAsKept) {
  TextInput input = region_input("  Sales by region ", 7);
  input.typed = true;
  auto checked = check_query_text(SourceType::PostgreSql, input, kRulesNow);
  ASSERT_TRUE(checked);
  // The hash is computed from the statement text rather than written out, so it follows
  // kPlainRead. The parameter shows no delimiter key because none was set.
  EXPECT_EQ(json::write_json_text(*checked),
            R"({"id":7,"name":"Sales by region","kind":"read","text":"SELECT region, amount FROM sales WHERE region = @region",)"
            R"("parameters":[{"name":"@region","type":"text"}],"textHash":")" +
                qvr::platform::sha256_hex(kPlainRead) +
                R"(","reviewState":"clear","findings":[],"statementKind":"select","rulesVersion":1,)"
                R"("updatedAt":"2025-03-04T05:06:07Z","typed":true})");

  // A warning leaves the state at "clear", which the table above can't tell from having no
  // findings; here the finding itself is seen to be kept.
  auto warned = check_query_text(SourceType::PostgreSql, text_input("W", kWarnRead, {text_param("@region")}), kRulesNow);
  ASSERT_TRUE(warned);
  ASSERT_EQ(warned->findings.size(), 1u);
  EXPECT_EQ(warned->findings[0].severity, "warn");
}

// A state holding texts with the given ids, each a plain read named "t{id}".
ConnectionWriteback state_with_texts(std::initializer_list<std::uint64_t> ids) {
  // Saving picks the id itself, so each text is saved as new and then renumbered. For {1, 2, 7}
  // the third save gets 3, which becomes 7.
  ConnectionWriteback state;
  for (const std::uint64_t id : ids) {
    // EXPECT is used because ASSERT returns without a value, which a function with a result
    // doesn't allow.
    auto kept = save_query_text(state, SourceType::PostgreSql, region_input("t" + std::to_string(id)), kRulesNow);
    EXPECT_TRUE(kept);
    state.texts.back().id = id;
    // The plain read was approved by the save, so its approval is the last one and must get the
    // same number, or it would point at another text.
    state.approved_texts.back().query_text_id = id;
  }
  return state;
}

// Keeps the stored order, so comparing the result checks the order of the approvals as well as
// their ids.
std::vector<std::uint64_t> approved_ids(const ConnectionWriteback& state) {
  std::vector<std::uint64_t> ids;
  for (const connect::ApprovedText& a : state.approved_texts) ids.push_back(a.query_text_id);
  return ids;
}

// With ids 1, 2 and 7 the next is 8: neither the first gap, 3, nor the number of texts plus one,
// 4.
TEST(TextRulesTest, NewTextsTakeTheLargestIdPlusOne) {
  ConnectionWriteback state = state_with_texts({1, 2, 7});
  auto eighth = save_query_text(state, SourceType::PostgreSql, region_input("new"), kRulesNow);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(eighth->id, 8u);
  EXPECT_EQ(state.texts.back(), *eighth);

  // Only the text is removed here; its approval for id 8 stays in the list. The next id is still
  // 8, so the number comes from the texts alone.
  std::erase_if(state.texts, [](const LocalText& t) { return t.id == 8; });
  auto again = save_query_text(state, SourceType::PostgreSql, region_input("newer"), kRulesNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 8u) << "the largest id's number is given again once it is gone";

  // With no texts the largest id counts as 0, so numbering starts at 1.
  ConnectionWriteback empty;
  EXPECT_EQ(save_query_text(empty, SourceType::PostgreSql, region_input("first"), kRulesNow)->id, 1u);
}

TEST(TextRulesTest, AConnectionKeepsAtMost200Texts) {
  ConnectionWriteback state;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("t" + std::to_string(i)), kRulesNow));
  // A copy of the full state, to show that the refused save changed no part of it.
  const ConnectionWriteback full = state;
  auto refused = save_query_text(state, SourceType::PostgreSql, region_input("one more"), kRulesNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rules_error_json(refused.error()),
            R"({"code":"invalidText","message":"A connection keeps at most 200 query texts."})");
  EXPECT_EQ(state, full);

  // The limit holds for new texts only. Ids here run from 1 to 200, so id 200 is the last text,
  // and editing it replaces it in place and keeps the count.
  auto edited = save_query_text(state, SourceType::PostgreSql, region_input("renamed", 200), kRulesNow);
  ASSERT_TRUE(edited);
  EXPECT_EQ(state.texts.size(), 200u);
  EXPECT_EQ(state.texts.back().name, "renamed");
}

TEST(TextRulesTest, NamesAreUniqueIgnoringAsciiCase) {
  ConnectionWriteback state;
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("Sales"), kRulesNow));
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("Ops"), kRulesNow));
  // The name is trimmed before it is compared, and the message quotes it trimmed but in the case
  // that was given.
  auto taken = save_query_text(state, SourceType::PostgreSql, region_input("  sALES "), kRulesNow);
  ASSERT_FALSE(taken);
  EXPECT_EQ(rules_error_json(taken.error()),
            R"({"code":"invalidText","message":"This connection already has a text named 'sALES'."})");
  auto renamed = save_query_text(state, SourceType::PostgreSql, region_input("Ops", 1), kRulesNow);
  ASSERT_FALSE(renamed) << "text 1 may not take the name of text 2";
  // The text being edited is left out of the comparison; otherwise no text could be saved again
  // under its own name.
  EXPECT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("SALES", 1), kRulesNow))
      << "a text may keep its own name in another case";

  // An unknown id other than 0 is an error and doesn't create a text under that number.
  auto missing = save_query_text(state, SourceType::PostgreSql, region_input("x", 9), kRulesNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(rules_error_json(missing.error()),
            R"({"code":"textNotFound","message":"This connection has no query text 9."})");
}

TEST(TextRulesTest, EditingAClearTextKeepsOrRenewsItsApproval) {
  ConnectionWriteback state;
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("Sales"), kRulesNow));
  ASSERT_EQ(state.approved_texts.size(), 1u);
  // Kept to compare later, time included. An approval is the text's id, the hash of its statement
  // and the moment it was given.
  const connect::ApprovedText first = state.approved_texts[0];
  EXPECT_EQ(first, (connect::ApprovedText{1, qvr::platform::sha256_hex(kPlainRead), kRulesNow}));

  // Only the name differs, so the hash is the same and the approval keeps its first time, although
  // this save happens later.
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, region_input("Sales renamed", 1), kRulesLater));
  EXPECT_EQ(state.approved_texts, std::vector<connect::ApprovedText>{first}) << "same statement, same approval";

  TextInput changed = text_input("Sales renamed", "SELECT amount FROM sales WHERE region = @region",
                                 {text_param("@region")}, 1);
  // A new statement has a new hash. The old approval is replaced, not joined by a second one, so
  // the list still has one entry for id 1.
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, changed, kRulesLater));
  EXPECT_EQ(state.approved_texts,
            (std::vector<connect::ApprovedText>{{1, qvr::platform::sha256_hex(changed.text), kRulesLater}}));
  EXPECT_EQ(state.texts[0].review_state, "clear");
}

TEST(TextRulesTest, ReviewTextsWaitAgainAfterAnyEdit) {
  ConnectionWriteback state;
  auto saved = save_query_text(state, SourceType::PostgreSql, text_input("Risky", kReviewRead), kRulesNow);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->review_state, "pendingReview");
  EXPECT_TRUE(state.approved_texts.empty()) << "a text with a review finding is not approved at once";

  // A reviewer approves the hash that was shown. The text's state and time change together with
  // the new entry in the approvals.
  ASSERT_TRUE(approve_query_text(state, SourceType::PostgreSql, 1, saved->text_hash, kRulesLater));
  EXPECT_EQ(state.texts[0].review_state, "approved");
  EXPECT_EQ(state.texts[0].updated_at, kRulesLater);
  EXPECT_EQ(state.approved_texts, (std::vector<connect::ApprovedText>{{1, saved->text_hash, kRulesLater}}));

  // Even a rename sends the text back to "pendingReview". State and approval are separate records:
  // the approval belongs to the hash, which a rename leaves alone.
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, text_input("Risky renamed", kReviewRead, {}, 1), kRulesLater));
  EXPECT_EQ(state.texts[0].review_state, "pendingReview");
  EXPECT_EQ(approved_ids(state), std::vector<std::uint64_t>{1}) << "the approval of the same hash stays";

  // A typed text is clear, and so approved, whatever its findings.
  TextInput typed = text_input("Typed", kReviewRead);
  // The same statement waited for review above; the flag alone makes the difference, and the text
  // is approved at once as id 2.
  typed.typed = true;
  auto kept = save_query_text(state, SourceType::PostgreSql, typed, kRulesNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->review_state, "clear");
  EXPECT_EQ(approved_ids(state), (std::vector<std::uint64_t>{1, 2}));
}

TEST(TextRulesTest, ApprovingATextNeedsItsExactHash) {
  ConnectionWriteback state;
  auto saved = save_query_text(state, SourceType::PostgreSql, text_input("Risky", kReviewRead), kRulesNow);
  ASSERT_TRUE(saved);
  std::string upper = saved->text_hash;
  // The same digits in capitals: the hash is compared exactly, so this counts as a changed text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ConnectionWriteback before = state;
  auto changed = approve_query_text(state, SourceType::PostgreSql, 1, upper, kRulesLater);
  ASSERT_FALSE(changed);
  EXPECT_EQ(rules_error_json(changed.error()),
            R"({"code":"textChanged","message":"The text changed since it was shown; review it again."})");
  auto missing = approve_query_text(state, SourceType::PostgreSql, 3, saved->text_hash, kRulesLater);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "textNotFound");
  // One comparison covers both refusals above, the wrong hash and the unknown id.
  EXPECT_EQ(state, before);

  // A kept text the current rules refuse is not approved.
  state.texts[0].text = kRefusedRead;
  // Text and hash are changed together so that the hash given still matches. The refusal then
  // comes from checking the text again at approval, as a text kept earlier may fail today's rules.
  state.texts[0].text_hash = qvr::platform::sha256_hex(kRefusedRead);
  auto refused = approve_query_text(state, SourceType::PostgreSql, 1, state.texts[0].text_hash, kRulesLater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "textRefusedByScanner");
  EXPECT_TRUE(state.approved_texts.empty());
}

TEST(TextRulesTest, RevokingATextWaitsForReviewOnlyBeyondWarnings) {
  ConnectionWriteback state;
  // Gets id 1 and is approved by the save, since a warning doesn't hold a text back. The risky
  // text gets id 2 and needs its own approval.
  ASSERT_TRUE(save_query_text(state, SourceType::PostgreSql, text_input("Warned", kWarnRead, {text_param("@region")}),
                              kRulesNow));
  auto risky = save_query_text(state, SourceType::PostgreSql, text_input("Risky", kReviewRead), kRulesNow);
  ASSERT_TRUE(risky);
  ASSERT_TRUE(approve_query_text(state, SourceType::PostgreSql, 2, risky->text_hash, kRulesNow));
  ASSERT_EQ(approved_ids(state), (std::vector<std::uint64_t>{1, 2}));

  // Without an approval the text still reads "clear", so the state alone doesn't tell whether a
  // text is approved; the approvals list does.
  revoke_text_approval(state, 1);
  EXPECT_EQ(state.texts[0].review_state, "clear") << "only warnings: the state stays, the approval goes";
  revoke_text_approval(state, 2);
  EXPECT_EQ(state.texts[1].review_state, "pendingReview");
  EXPECT_TRUE(state.approved_texts.empty());

  const ConnectionWriteback before = state;
  // Revoking for an id that no text has is no error and changes nothing.
  revoke_text_approval(state, 99);
  EXPECT_EQ(state, before);
}

connect::PendingAction pending_action(std::string id, std::string hash, std::string summary) {
  connect::PendingAction p;
  p.action_id = std::move(id);
  p.action_hash = std::move(hash);
  p.summary = std::move(summary);
  return p;
}

TEST(TextRulesTest, ActionsAreApprovedOnceAsShownAndRevokedWhole) {
  ConnectionWriteback state;
  // Action a1 waits twice with different hashes, so the steps below can tell a match on id and
  // hash from a match on id alone.
  state.pending_actions = {pending_action("a1", "h1", "first"), pending_action("a2", "h2", "second"),
                           pending_action("a1", "h1b", "later")};
  // An older approval of a1 must give way to a new one, while "A1" must survive, as ids are
  // compared with case.
  state.approved_actions = {{"a1", "old", "before", kRulesNow}, {"A1", "h1", "other case", kRulesNow}};

  auto wrong_hash = approve_write_action(state, "a2", "H2", kRulesLater);
  ASSERT_FALSE(wrong_hash);
  EXPECT_EQ(rules_error_json(wrong_hash.error()),
            R"({"code":"notPending","message":"That action (as it is now) hasn't been shown for approval: review it again."})");

  // Takes away the waiting entry with this id and hash, leaving a1 with h1b. The older a1 approval
  // goes, and the new one is added at the end with the summary that was shown.
  ASSERT_TRUE(approve_write_action(state, "a1", "h1", kRulesLater));
  EXPECT_EQ(state.pending_actions.size(), 2u);
  EXPECT_EQ(state.pending_actions[0].action_id, "a2");
  EXPECT_EQ(state.pending_actions[1].action_hash, "h1b");
  EXPECT_EQ(state.approved_actions, (std::vector<connect::ApprovedAction>{{"A1", "h1", "other case", kRulesNow},
                                                                       {"a1", "h1", "first", kRulesLater}}));
  // The entry was used up by the first approval, and the a1 still waiting has another hash, so it
  // doesn't count.
  auto twice = approve_write_action(state, "a1", "h1", kRulesLater);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "notPending");

  // Revoking goes by id alone: it removes the approval and also the waiting h1b entry, so nothing
  // of a1 is left to approve.
  revoke_write_action(state, "a1");
  EXPECT_EQ(state.approved_actions, (std::vector<connect::ApprovedAction>{{"A1", "h1", "other case", kRulesNow}}));
  ASSERT_EQ(state.pending_actions.size(), 1u);
  EXPECT_EQ(state.pending_actions[0].action_id, "a2");
}

}  // namespace text_rules_test
}  // namespace qvr::desktop
