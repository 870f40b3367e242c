// The desktop's approvals body, query texts and the records of its settings file as tables of
// input text and written text, compared byte for byte: each row is read by the reader the desktop
// uses for that record (text, a parsed value, buffered members of a stored tagged record, the stored
// approvals document) and written back compactly, or refused.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/desktop/connection_approvals.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace desktop_forms_table {

using namespace qvr::connect;

using test::from_buffered;
using test::from_parsed;
using test::from_text;

using Row = test::TextRow;

// Takes a span so that tables of different lengths go to the shared check without a copy.
void expect_rows(std::span<const Row> rows) { test::expect_text_rows(rows); }

/// A stored approvals document as the engine keeps it: "connectionId" first, the body beside it;
/// the body read as the desktop reads what loading returns.
std::string from_stored_approvals(std::string_view text) {
  auto doc = json::read_json_text<ApprovalsDoc>(text);
  // There are two places to fail: the stored document and then its body. Either failure comes back
  // as its message and success as compact text, so a row can compare one string whatever happens.
  if (!doc) return doc.error().to_string();
  return test::shown(read_connection_writeback(doc->body));
}

// The closing brace is left off on purpose; ApprovalsDocuments adds it to get the complete text.
constexpr std::string_view kEmptyDoc = R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[])";

// Gives the expected document with one list filled. For "texts" it looks for "texts":[ and inserts
// right after the bracket, so the other three lists stay empty. The list must be one of the four
// keys, since the insertion point is taken from where the key is found.
std::string doc_with(std::string_view list, std::string_view elements) {
  std::string out = R"({"approvedActions":[],"pendingActions":[],"approvedTexts":[],"texts":[]})";
  const std::string key = "\"" + std::string(list) + "\":[";
  out.insert(out.find(key) + key.size(), elements);
  return out;
}

// The keys of a query text that the rows keep while the other six are left out. The object stays
// open, so that local_text can append members before closing it.
constexpr std::string_view kSixKeys =
    R"({"id":1,"name":"Orders","kind":"read","text":"select 1","textHash":"h","reviewState":"clear")";
// What the writer makes of kSixKeys alone: the six keys left out appear at their places with their
// defaults, an empty list, an empty string, 0, null or false.
constexpr std::string_view kTwelveKeys =
    R"({"id":1,"name":"Orders","kind":"read","text":"select 1","parameters":[],"textHash":"h",)"
    R"("reviewState":"clear","findings":[],"statementKind":"","rulesVersion":0,"updatedAt":null,"typed":false})";

// The extra members must bring their own leading comma, as in ,"typed":true; an empty string
// closes the object with the six keys alone.
std::string local_text(std::string_view extra) {
  return std::string(kSixKeys) + std::string(extra) + "}";
}
// Swaps one value in the expected text. The key must be present, and the value must be given as
// JSON, with its own quotes if it is a string.
std::string twelve_with(std::string_view key, std::string_view value) {
  std::string out(kTwelveKeys);
  const std::string at = "\"" + std::string(key) + "\":";
  const auto from = out.find(at) + at.size();
  // The old value ends at the next comma or closing brace, which holds because no default in
  // kTwelveKeys contains either. For "typed" the range covers false and stops at the final brace.
  const auto to = out.find_first_of(",}", from);
  out.replace(from, to - from, value);
  return out;
}

// Each row gives a reader, its input and the exact text expected, which is either the record
// written back or the message of the refusal.
TEST(DesktopFormsTable, ApprovalsDocuments) {
  const std::string empty(kEmptyDoc.data(), kEmptyDoc.size());
  // All four lists are written even when the input named none of them.
  const std::string full_empty = empty + "}";
  // A missing list reads as empty, but a null one is refused, also from a stored document.
  // 4294967295 is the largest u32 and one more is out of range. Times are written in UTC, so 10:00
  // at +02:00 becomes 08:00Z, and fractions come out with three, six or nine digits: .25 as .250,
  // .000001 unchanged. A time without an offset ends too early. Keys are case-sensitive:
  // "Typed":false is an unknown key and leaves typed at true.
  const Row rows[] = {
      {from_text<ConnectionWriteback>, "{}", full_empty},
      {from_parsed<ConnectionWriteback>, "{}", full_empty},
      {from_parsed<ConnectionWriteback>, "[]", full_empty},
      {from_stored_approvals, R"({"connectionId":"c1"})", full_empty},
      {from_stored_approvals, R"({"connectionId":"c1","texts":[],"approvedTexts":[]})", full_empty},
      {from_parsed<ConnectionWriteback>, R"({"texts":null})", "invalid type: null, expected a sequence"},
      {from_stored_approvals, R"({"connectionId":"c1","texts":null})", "invalid type: null, expected a sequence"},
      {from_parsed<ConnectionWriteback>, R"({"approvedActions":[{"actionId":"a","actionHash":"h"}]})",
       doc_with("approvedActions", R"({"actionId":"a","actionHash":"h","summary":"","approvedAt":null})")},
      {from_parsed<ConnectionWriteback>, R"({"approvedTexts":[{"queryTextId":4,"textHash":"h","approvedAt":null}]})",
       doc_with("approvedTexts", R"({"queryTextId":4,"textHash":"h","approvedAt":null})")},
      {from_parsed<ConnectionWriteback>, R"({"texts":[)" + local_text("") + "]}", doc_with("texts", kTwelveKeys)},
      {from_parsed<ConnectionWriteback>, R"({"texts":[{"id":1,"name":"n","kind":"read","text":"t","textHash":"h"}]})",
       "missing field `reviewState`"},
      {from_parsed<LocalText>, local_text(R"(,"rulesVersion":4294967295)"),
       twelve_with("rulesVersion", "4294967295")},
      {from_parsed<LocalText>, local_text(R"(,"rulesVersion":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {from_text<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00+02:00")"),
       twelve_with("updatedAt", R"("2024-03-01T08:00:00Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.25Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.250Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.000001Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.000001Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00.000000001Z")"),
       twelve_with("updatedAt", R"("2024-03-01T10:00:00.000000001Z")")},
      {from_parsed<LocalText>, local_text(R"(,"updatedAt":"2024-03-01T10:00:00")"),
       "premature end of input"},
      {from_parsed<LocalText>, local_text(R"(,"typed":true,"note":{"x":[1,{"y":null}]},"Typed":false)"),
       twelve_with("typed", "true")},
      {from_parsed<ConnectionWriteback>, R"({"texts":[],"extra":[{"deep":{}}],"approvedActions":[]})", full_empty},
      {from_parsed<TextInput>, R"({"name":"n","kind":"read","text":"t"})",
       R"({"id":0,"name":"n","kind":"read","text":"t","parameters":[],"typed":false})"},
      {from_parsed<TextInput>, R"({"name":"n","text":"t"})", "missing field `kind`"},
  };
  expect_rows(rows);
}

// Each of the thirteen keys of a waiting action is needed: without any one, the whole document is
// refused and nothing of it is taken.
TEST(DesktopFormsTable, PendingActionNeedsEveryKey) {
  // The keys stand in written order, so the same string can serve as input and, after one change,
  // as the expected output.
  const std::string pending =
      R"({"actionId":"a1","actionHash":"h1","summary":"update table orders","actionName":"Close",)"
      R"("operation":"update","targetKind":"table","object":"orders","statement":"UPDATE orders SET x = @x",)"
      R"("parameters":["@x ← new.x"],"owner":40,"datasetId":7,"firstSeenAt":"2024-05-01T08:00:00Z",)"
      R"("lastSeenAt":"2024-05-01T09:00:00.5Z"})";
  // Only the last time differs once written: its fraction .5 is filled up to .500. The lambda
  // edits a copy, because the loop below still needs the original text.
  const std::string written = doc_with("pendingActions", [&] {
    std::string p = pending;
    p.replace(p.find(".5Z"), 3, ".500Z");
    return p;
  }());
  EXPECT_EQ(from_parsed<ConnectionWriteback>(R"({"pendingActions":[)" + pending + "]}"), written);

  // The key names come from the record's own form, so a key added there is tried as well; the
  // count then fails first and asks for a decision here.
  const auto keys = test::member_keys(json_form(std::type_identity<PendingAction>{}));
  ASSERT_EQ(keys.size(), 13u);
  const json::Value whole = test::parsed(pending);
  for (const std::string_view key : keys) {
    // A copy of the whole action with every member except the one under test.
    json::Object less;
    for (const auto& m : *whole.if_object())
      if (m.name.str() != key) less.insert(m.name.str(), m.value);
    json::Object doc;
    json::Array list;
    // A complete action goes in front of the incomplete one, so the refusal also shows that a good
    // element before it does not get the list accepted.
    list.push_back(test::parsed(pending));
    list.push_back(json::Value(std::move(less)));
    doc.insert("pendingActions", json::Value(std::move(list)));
    EXPECT_EQ(test::from_value<ConnectionWriteback>(json::Value(std::move(doc))),
              "missing field `" + std::string(key) + "`")
        << key;
  }
}

// The two writers of one document: compact text for the web view, the ordered value that the
// engine stores after "connectionId"; same keys, same order, same values.
TEST(DesktopFormsTable, TextAndStoredValueAgree) {
  // The input is already in the writer's form, with keys in order, defaults spelled out and times
  // in UTC, because every result below is compared with this same string.
  const std::string text =
      R"({"approvedActions":[{"actionId":"a","actionHash":"h","summary":"s","approvedAt":null}],)"
      R"("pendingActions":[],"approvedTexts":[{"queryTextId":1,"textHash":"h","approvedAt":"2024-03-01T08:00:00Z"}],)"
      R"("texts":[)" +
      std::string(kTwelveKeys) + "]}";
  auto doc = json::read_json_text<ConnectionWriteback>(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(json::write_json_text(*doc), text);
  // An object value keeps its members in the order they were added, so writing it as text must
  // give the same bytes as the direct writer; a different order would show here.
  const json::Value value = json::write_json_value(*doc);
  EXPECT_EQ(json::write_json_text(value), text);
  auto stored = write_connection_approvals("c1", value);
  ASSERT_TRUE(stored);
  // substr(1) drops the opening brace of the body, since its members follow "connectionId" in the
  // same object and are not nested under a key of their own.
  EXPECT_EQ(*stored, R"({"connectionId":"c1",)" + text.substr(1));
  // Closes the circle: the stored text read back as the desktop does gives the original body,
  // without the connection's id.
  EXPECT_EQ(from_stored_approvals(*stored), text);
}

// All five keys are written whether or not their lists hold anything, unlike a query text's
// reference, which drops an empty parameter list.
TEST(DesktopFormsTable, TypedTextCheckWritesAllFive) {
  TypedTextCheck check;
  check.text_hash = std::string(64, 'a');
  check.statement_kind = "select";
  check.findings = {Finding{"tautology", "review", 2, "or 1=1"}};
  // The C++ literal holds a single backslash, which JSON writes as two; the middle dot is passed
  // through as it is and not escaped.
  check.target = "db1\\SQL · sales";
  EXPECT_EQ(json::write_json_text(check),
            R"({"textHash":")" + std::string(64, 'a') +
                R"(","statementKind":"select","usedParameters":[],"findings":[{"patternId":"tautology",)"
                R"("severity":"review","line":2,"excerpt":"or 1=1"}],"target":"db1\\SQL · sales"})");
  // Reuses the same check with the lists the other way round, so each of them is seen once filled
  // and once as [].
  check.used_parameters = {"@from", "@to"};
  check.findings.clear();
  EXPECT_EQ(json::write_json_text(check), R"({"textHash":")" + std::string(64, 'a') +
                                              R"(","statementKind":"select","usedParameters":["@from","@to"],)"
                                              R"("findings":[],"target":"db1\\SQL · sales"})");
}

// Covers records with differing rules for what is left out. A reference to a query text always
// writes its name, even if empty, and drops an empty hash and an empty parameter list, while a
// finding writes its excerpt even when empty.
TEST(DesktopFormsTable, QueryTextReferencesFindingsAndParameters) {
  // Whole numbers written as 1.0 or 1e0 count as floating point and are refused as ids; the text
  // reader adds the position, column 18 being the last character of 1e0. Null is refused for name,
  // statement and hash but reads as absent for "inline", which is also the third array element.
  // "inlineQuery" is just an unknown key. A finding's severity is free text, so "grave" passes,
  // whereas a parameter's type must match a listed name exactly, given as a string or as an object
  // such as {"int":null}. A parameter's default keeps its member order.
  const Row rows[] = {
      {from_parsed<QueryText>, "{}", R"({"name":""})"},
      {from_text<QueryText>, "[]", R"({"name":""})"},
      {from_parsed<QueryText>, "null", "invalid type: null, expected struct QueryText"},
      {from_parsed<QueryText>, R"({"queryTextId":-1})", "invalid value: integer `-1`, expected u64"},
      {from_parsed<QueryText>, R"({"queryTextId":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {from_text<QueryText>, R"({"queryTextId":1e0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {from_parsed<QueryText>, R"({"parameters":{}})", "invalid type: map, expected a sequence"},
      {from_parsed<QueryText>, R"({"name":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"statement":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"textHash":null})", "invalid type: null, expected a string"},
      {from_parsed<QueryText>, R"({"queryTextId":7,"name":"Open orders","statement":"select 1","textHash":"","parameters":[]})",
       R"({"queryTextId":7,"name":"Open orders","statement":"select 1"})"},
      {from_parsed<QueryText>, R"({"inlineQuery":"select 1"})", R"({"name":""})"},
      {from_parsed<QueryText>, R"({"inline":null,"name":"n"})", R"({"name":"n"})"},
      {from_parsed<QueryText>, R"({"inline":"select 2"})", R"({"name":"","inline":"select 2"})"},
      {from_parsed<QueryText>, R"([7,"n","select 2"])", R"({"queryTextId":7,"name":"n","inline":"select 2"})"},
      {from_parsed<QueryText>, R"([0,"","","","",[],1])", "invalid length 7, expected fewer elements in array"},
      {from_parsed<Query>, R"({"text":null})", R"({"columns":[],"filters":[],"parameters":[]})"},
      {from_parsed<Finding>, R"(["unionProbe","refuse",3])",
       R"({"patternId":"unionProbe","severity":"refuse","line":3,"excerpt":""})"},
      {from_parsed<Finding>, R"(["unionProbe","refuse",3,"x",5])", "invalid length 5, expected fewer elements in array"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"refuse"})", "missing field `line`"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"refuse","line":"3"})",
       "invalid type: string \"3\", expected usize"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"grave","line":1,"excerpt":null})",
       "invalid type: null, expected a string"},
      {from_parsed<Finding>, R"({"patternId":"p","severity":"grave","line":1})",
       R"({"patternId":"p","severity":"grave","line":1,"excerpt":""})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"Text"})",
       "unknown variant `Text`, expected one of `text`, `int`, `decimal`, `date`, `datetime`, `bool`"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":{"int":null}})", R"({"name":"@a","type":"int"})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"datetime","list":false,"required":false})",
       R"({"name":"@a","type":"datetime"})"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"text","list":null})", "invalid type: null, expected a boolean"},
      {from_parsed<TextParameter>, R"({"name":"@a","type":"text","delimiter":null,"default":null})",
       R"({"name":"@a","type":"text"})"},
      {from_parsed<TextParameter>, R"(["@a","int",true,";",true,{"b":[1],"a":null}])",
       R"({"name":"@a","type":"int","list":true,"delimiter":";","required":true,"default":{"b":[1],"a":null}})"},
  };
  expect_rows(rows);
}

// A key given twice: refused from text and from the buffered members of a stored tagged record;
// a command's argument arrives parsed, where the last value is the one read.
TEST(DesktopFormsTable, DuplicateKeysBySource) {
  // The repeated key is separated from the first by another member, so the duplicate is found
  // without the two being neighbours.
  constexpr std::string_view kTwice = R"({"name":"a","statement":"s","name":"b"})";
  // Puts the same object two levels down in a source told apart by its "kind", which is the case
  // where members are buffered before they are read.
  const std::string stored_source =
      R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},"query":{"text":)" + std::string(kTwice) +
      "}}";
  // Read directly from text, the duplicate is reported at the closing quote of the second key,
  // column 34, before its value is read. Inside the tagged source the same key ends at column 116,
  // yet the message says 123, the last brace of the whole text, because the buffered members no
  // longer carry their own positions. Buffered members alone give no position at all. The parsed
  // value has already kept the last one, so name is "b".
  const Row rows[] = {
      {from_text<QueryText>, std::string(kTwice), "duplicate field `name` at line 1 column 34"},
      {from_buffered<QueryText>, std::string(kTwice), "duplicate field `name`"},
      {from_parsed<QueryText>, std::string(kTwice), R"({"name":"b","statement":"s"})"},
      {from_text<BindingSource>, stored_source, "duplicate field `name` at line 1 column 123"},
      {from_parsed<BindingSource>, stored_source,
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c1"},"query":{"text":{"name":"b","statement":"s"},)"
       R"("columns":[],"filters":[],"parameters":[]}})"},
      {from_text<Identity>, R"({"userId":1,"name":"a","workspaces":[],"userId":2})",
       "duplicate field `userId` at line 1 column 47"},
      {from_text<Finding>, R"({"patternId":"p","severity":"s","line":1,"line":1})",
       "duplicate field `line` at line 1 column 47"},
  };
  expect_rows(rows);
}

TEST(DesktopFormsTable, IdentityAndWorkspaceAccess) {
  // Leaves out the owner's id and the dataset flag, which are written back as null and false.
  constexpr const char* kAccess = R"({"workspaceId":3,"name":"Sales","role":"owner"})";
  // Ends right after the colon, so each row adds a number and the closing brace. The user id comes
  // last here but is written first, which shows that output order does not depend on input order.
  const std::string identity_head = R"({"name":"Ann","workspaces":[],"userId":)";
  // 18446744073709551615 is the largest u64. One more no longer fits an integer and is parsed as a
  // floating point number, so the message names a wrong type and not a range. Roles are a closed
  // list in lower case: "Admin" is refused like the unknown "member". The owner's id may be null,
  // the dataset flag may not. The last row gives its keys in mixed order with an unknown one, and
  // they come back in the written order without it.
  const Row rows[] = {
      {from_parsed<Identity>, identity_head + "12.0}", "invalid type: floating point `12.0`, expected u64"},
      {from_parsed<Identity>, identity_head + "-1}", "invalid value: integer `-1`, expected u64"},
      {from_parsed<Identity>, identity_head + "\"12\"}", "invalid type: string \"12\", expected u64"},
      {from_text<Identity>, identity_head + "18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 59"},
      {from_text<Identity>, identity_head + "18446744073709551615}",
       R"({"userId":18446744073709551615,"name":"Ann","workspaces":[]})"},
      {from_parsed<WorkspaceAccess>, kAccess,
       R"({"workspaceId":3,"name":"Sales","role":"owner","ownerId":null,"saveAsDataset":false})"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"Admin"})",
       "unknown variant `Admin`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"member"})",
       "unknown variant `member`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"admin","ownerId":null})",
       R"({"workspaceId":3,"name":"Sales","role":"admin","ownerId":null,"saveAsDataset":false})"},
      {from_parsed<WorkspaceAccess>, R"({"workspaceId":3,"name":"Sales","role":"admin","saveAsDataset":null})",
       "invalid type: null, expected a boolean"},
      {from_parsed<Identity>, R"({"extra":{"a":[1]},"workspaces":[{"role":"viewer","saveAsDataset":true,"ownerId":9,"name":"W","workspaceId":2}],"name":"Bo","userId":0})",
       R"({"userId":0,"name":"Bo","workspaces":[{"workspaceId":2,"name":"W","role":"viewer","ownerId":9,"saveAsDataset":true}]})"},
  };
  expect_rows(rows);
}

}  // namespace desktop_forms_table
}  // namespace tabrix::core
