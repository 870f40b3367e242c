// What the stored records do with the enumerated values they carry, the tags of tagged records read
// from parsed values, and how a record read from a parsed JSON object matches the object's keys.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_parsed;
using test::from_text;
using test::from_value;
using test::parsed;

// One row of a table: a reader, its input and the one string it must give. The reader returns the
// record written out again when the input is accepted and the error's text when it is not, so a
// single comparison covers both outcomes.
struct DocumentCase {
  // A plain function pointer lets readers for different record types, and for different routes
  // into the same type, stand side by side in one array.
  std::string (*read)(std::string_view);
  const char* input;
  // Either JSON in the writer's own member order and spacing, or a refusal. Refusals of text end
  // in a line and column; those of parsed or buffered values have no position.
  const char* expected;
};

// Each carrying key hands its value straight to the enumeration's reader, so null, a number or a
// list there is "expected value" at that byte; only the keys that may hold null read it as none
// (the reading then goes on, here to the first missing key).
TEST(DocumentReaders, CarryingKeysOfEnumeratedValues) {
  // The column is the first byte of the refused value: `{"mode":` takes 8 bytes, so the null
  // stands at 9. Most inputs lack other required members, yet the enumeration is what gets
  // reported, because a bad value stops the reading before the closing brace where missing members
  // are noticed. Whether null is allowed belongs to the key within its record: `source` takes it
  // in a BindingSummary but not in a Binding, and `mode` takes it in a RunLog but not in a
  // DatasetBinding.
  const DocumentCase cases[] = {
      {from_text<Grant>, R"({"mode":null})", "expected value at line 1 column 9"},
      {from_text<AskSettings>, R"({"fieldPolicy":{"a":null}})", "expected value at line 1 column 21"},
      {from_text<DatasetBinding>, R"({"home":null})", "expected value at line 1 column 9"},
      {from_text<DatasetRef>, R"({"home":0})", "expected value at line 1 column 9"},
      {from_text<DatasetBinding>, R"({"mode":null})", "expected value at line 1 column 9"},
      {from_text<BindingSummary>, R"({"mode":[]})", "expected value at line 1 column 9"},
      {from_text<DatasetConnectionSummary>, R"({"kind":null})", "expected value at line 1 column 9"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":null})", "expected value at line 1 column 17"},
      {from_text<FieldDef>, R"({"type":null})", "expected value at line 1 column 9"},
      {from_text<CalculatedField>, R"({"type":1})", "expected value at line 1 column 9"},
      {from_text<FilterDef>, R"({"valueType":null})", "expected value at line 1 column 14"},
      {from_text<FilterField>, R"({"valueType":true})", "expected value at line 1 column 14"},
      {from_text<FilterDef>, R"({"sources":["key",null]})", "expected value at line 1 column 19"},
      {from_text<Catalog>, R"({"grantRule":null})", "expected value at line 1 column 14"},
      {from_text<JobEntry>, R"({"lastStatus":null})", "expected value at line 1 column 15"},
      {from_text<TrustKey>, R"({"use":null})", "expected value at line 1 column 8"},
      {from_text<Binding>, R"({"source":null})", "expected value at line 1 column 11"},
      {from_text<QueryRefresh>, R"({"mode":null})", "expected value at line 1 column 9"},
      {from_text<RefreshState>, R"({"lastStatus":null})", "expected value at line 1 column 15"},
      {from_text<ReplayArg>, R"({"kind":null})", "expected value at line 1 column 9"},
      {from_text<RunLog>, R"({"kind":null})", "expected value at line 1 column 9"},
      {from_text<RunLog>, R"({"outcome":null})", "expected value at line 1 column 12"},
      {from_text<SavedQuerySummary>, R"({"folder":null})", "expected value at line 1 column 11"},
      {from_text<Span>, R"({"unit":null})", "expected value at line 1 column 9"},
      {from_text<RowAccessDoc>, R"({"startingAccess":{"a":null}})", "expected value at line 1 column 24"},
      {from_text<WriteAction>, R"({"operation":null})", "expected value at line 1 column 14"},

      // The three keys that may hold null.
      {from_text<BindingSummary>, R"({"source":null})", "missing field `mode` at line 1 column 15"},
      {from_text<Binding>, R"({"listMode":null})", "missing field `parameter` at line 1 column 17"},
      {from_text<RunLog>, R"({"mode":null})", "missing field `kind` at line 1 column 13"},
      {from_text<Binding>, R"({"parameter":"@a","source":"key","listMode":null})",
       R"({"parameter":"@a","source":"key"})"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// Names are matched byte for byte after unescaping; the refusal repeats the text as read and lists
// the names in declaration order. (A name that reads is shown by the refusal of the key after it.)
TEST(DocumentReaders, EnumeratedValuesAsCarried) {
  // The broken list after `x` shows that the name before it was accepted: the reading gets past
  // `mode`, skips into the unknown key and fails on the brace at column 28. The escaped spelling
  // is 55 bytes longer and fails the same way at 83. An object with the name as its one key and
  // null as its value also counts as the name, and is written back as the plain text. A second key
  // is refused as soon as the first null has been read, so column 29 is that null's last byte and
  // not the comma.
  const DocumentCase cases[] = {
      {from_text<BindingSummary>, R"({"mode":"readThrough","x":[})", "expected value at line 1 column 28"},
      {from_text<BindingSummary>,
       R"({"mode":"\u0072\u0065\u0061\u0064\u0054\u0068\u0072\u006f\u0075\u0067\u0068","x":[})",
       "expected value at line 1 column 83"},
      {from_text<BindingSummary>, R"({"mode":"readthrough"})",
       "unknown variant `readthrough`, expected `kept` or `readThrough` at line 1 column 21"},
      {from_text<BindingSummary>, R"({"mode":"readThrough "})",
       "unknown variant `readThrough `, expected `kept` or `readThrough` at line 1 column 22"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":{"zoned":null}})", R"({"dateTimeMode":"zoned"})"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":{"zoned":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 26"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":{}})", "expected value at line 1 column 18"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":{"zoned":null,"wallClock":null}})",
       "expected value at line 1 column 29"},
      {from_text<RowsPolicy>, R"({"dateTimeMode":{"Zoned":null}})",
       "unknown variant `Zoned`, expected `wallClock` or `zoned` at line 1 column 24"},
      {from_text<RunLog>, R"({"outcome":"running"})",
       "unknown variant `running`, expected one of `ok`, `failed`, `refused` at line 1 column 20"},
      {from_text<Catalog>, R"({"grantRule":"lowest"})",
       "unknown variant `lowest`, expected `nearest` or `highest` at line 1 column 21"},
      // A trust key's use takes any other name as "unknown", and is written so.
      {from_text<TrustKey>, R"({"use":"signing","kid":"k","alg":"RS256","publicKey":"AAAA"})",
       R"({"kid":"k","alg":"RS256","publicKey":"AAAA","use":"unknown"})"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// The tag of a connection owner read from a parsed value: a text, matched exactly.
TEST(DocumentReaders, TagsFromParsedValues) {
  // Unlike the plain enumerated values above, a tag has no object form, so `{"document":null}` is
  // refused as a map. The rows with a number or a map have no `workspaceId` either, and the
  // complaint is still about the tag, which shows that it is settled before the owner's other
  // members. The messages have no line or column because the parsed value no longer knows where it
  // stood in the text.
  const DocumentCase cases[] = {
      {from_parsed<ConnectionOwner>, R"({"kind":"library","workspaceId":4})",
       R"({"kind":"library","workspaceId":4})"},
      {from_parsed<ConnectionOwner>, R"({"kind":"document"})", R"({"kind":"document"})"},
      {from_parsed<ConnectionOwner>, R"({"kind":"Library","workspaceId":4})",
       "unknown variant `Library`, expected `document` or `library`"},
      {from_parsed<ConnectionOwner>, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {from_parsed<ConnectionOwner>, R"({"kind":{"document":null}})",
       "invalid type: map, expected variant identifier"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// Every record read from a parsed object, written in its declaration order with each key present.
struct Written {
  // Only a label for failure messages; it need not be the type's name, as the row `Writeback`
  // reads a WritebackSettings.
  const char* record;
  // Takes a parsed value where DocumentCase takes text, so that the caller can rearrange the
  // members between the parsing and the reading.
  std::string (*read)(const json::Value&);
  // Serves as input and as expected output, so it must be byte for byte what the writer gives:
  // members in declaration order and no white space between them.
  const char* text;
};

// The rows use values that a careless reader would lose. The row index 4294967295 and the affected
// count 18446744073709551615 are the largest numbers of 32 and 64 unsigned bits, and the second
// does not survive a trip through a double. Free JSON under `value` and `old` has its members out
// of alphabetical order, so sorting them would show. The action inside `Writeback` has an empty
// id, empty lists and zero user ids, which are written out, and no times, which are left out.
const Written kWritten[] = {
    {"Binding", from_value<Binding>,
     R"({"parameter":"@ids","source":"new","field":"id","patch":true,"listMode":"delimited","delimiter":",",)"
     R"("value":{"b":1,"a":null}})"},
    {"ConnectionField", from_value<ConnectionField>, R"({"fromField":"Id","toField":"CustomerId"})"},
    {"ConnectionInput", from_value<ConnectionInput>,
     R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany","fields":[{"fromField":"Id","toField":"CustomerId"}]})"},
    {"Editability", from_value<Editability>,
     R"({"direct":false,"keyFields":["id"],"update":{"fields":["qty"],"clearable":["note"]},)"
     R"("insert":{"fields":["id","qty"],"required":["id"]},"delete":true,"reasons":["r"]})"},
    {"InsertEditability", from_value<InsertEditability>, R"({"fields":["id","qty"],"required":["id"]})"},
    {"TextParameter", from_value<TextParameter>,
     R"({"name":"ids","type":"int","list":true,"delimiter":",","required":true,"default":[1,2]})"},
    {"UpdateEditability", from_value<UpdateEditability>, R"({"fields":["qty"],"clearable":["note"]})"},
    {"WriteAction", from_value<WriteAction>,
     R"({"actionId":"0123456789abcdef0123456789abcdef","name":"Close","operation":"delete","order":2,)"
     R"("enabled":false,"dryRun":true,"notifyAuthorOnFailure":false,"target":{"kind":"qvql","text":"t"},)"
     R"("keys":["id"],"bindings":[{"parameter":"@id","source":"key","field":"id"}],"authorUserId":5,)"
     R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T09:00:00Z","updatedBy":6,"authorOk":false,)"
     R"("disabledReason":"the author lost access"})"},
    {"Writeback", from_value<WritebackSettings>,
     R"({"keyFields":["id"],"actions":[{"actionId":"","name":"a","operation":"insert","order":0,"enabled":true,)"
     R"("dryRun":false,"notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
     R"("authorUserId":0,"updatedBy":0}]})"},
    {"WritebackAuditEntry", from_value<WritebackAuditEntry>,
     R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,)"
     R"("actionId":"0123456789abcdef0123456789abcdef","actionName":"Close order","operation":"delete",)"
     R"("target":"table orders","rowIndex":4294967295,"key":{"id":7,"region":"north"},)"
     R"("old":{"z":null,"a":[1.5,"x"]},"new":{},"cleared":["note","due"],"outcome":"skipped",)"
     R"("affected":18446744073709551615,"message":"an earlier row stopped this step","dryRun":true,)"
     R"("restricted":true})"},
    {"WritebackReceipt", from_value<WritebackReceipt>,
     R"({"rowIndex":2,"outcome":"invalidValue","affected":1,"message":"no such region"})"},
};

// Gives a parsed value rather than text, since that is what the readers of the table take.
json::Value shuffled(std::string_view text) { return test::shuffled_members(text); }

TEST(DocumentReaders, ParsedObjectsMatchKeysInAnyOrderAndSkipOthers) {
  // The first reading has the members in the order the writer uses, the second has them
  // rearranged, and both must give the same text. A reader that went by position instead of by key
  // would pass the first and fail the second.
  for (const Written& w : kWritten) {
    EXPECT_EQ(w.read(parsed(w.text)), w.text) << w.record;
    EXPECT_EQ(w.read(shuffled(w.text)), w.text) << w.record;
  }
}

// A parsed object holds a repeated key once, in its first place with its last value; the same
// text read directly is refused at the repeat.
TEST(DocumentReaders, RepeatedKeysOfParsedObjects) {
  // The two places of `keyFields` hold different lists, so the result tells which one was kept.
  constexpr const char* kTwice = R"({"keyFields":["a"],"actions":[],"keyFields":["b"]})";
  // Parsing has already folded the repeat into one member, so the record's reader meets
  // `keyFields` once, with `["b"]`, and has nothing to refuse.
  EXPECT_EQ(from_parsed<WritebackSettings>(kTwice), R"({"keyFields":["b"],"actions":[]})");
  // Column 43 is the closing quote of the second `keyFields`: the repeat is refused on its name,
  // before its value is looked at.
  EXPECT_EQ(from_text<WritebackSettings>(kTwice), "duplicate field `keyFields` at line 1 column 43");
}

}  // namespace
}  // namespace tabrix::core

namespace tabrix::core {
namespace {

// An optional member: null (with any white space) or absence is none; anything else, even a text
// spelling null, goes to the member's own reader.
TEST(DocumentReaders, OptionalMembersFromTextValuesAndBufferedContent) {
  // The same rule is checked by three routes: from text, from a parsed value and from a buffered
  // copy. In text the first letter decides. After an `n` the rest must spell null, so `nil` fails
  // at its second byte and `nul` at the end of the input, while `NULL` does not start a value at
  // all. False, zero, an empty text and an empty object are not absence: each reaches the member's
  // own reader, which accepts it or refuses it in its own words. None standing alone is written as
  // null.
  const DocumentCase cases[] = {
      {test::from_text<std::optional<std::string>>, " \t\r\nnull \n", "null"},
      {test::from_text<std::optional<std::string>>, "nul", "EOF while parsing a value at line 1 column 3"},
      {test::from_text<std::optional<std::string>>, "nil", "expected ident at line 1 column 2"},
      {test::from_text<std::optional<std::string>>, "NULL", "expected value at line 1 column 1"},
      {test::from_text<std::optional<std::string>>, R"("null")", R"("null")"},
      {test::from_text<std::optional<PublishedTo>>, R"("null")",
       "invalid type: string \"null\", expected struct PublishedTo at line 1 column 6"},
      {test::from_text<std::optional<PublishedTo>>, "{}", "missing field `workspaceId` at line 1 column 2"},
      {test::from_parsed<std::optional<std::string>>, "false", "invalid type: boolean `false`, expected a string"},
      {test::from_parsed<std::optional<std::string>>, R"("")", R"("")"},
      {test::from_parsed<std::optional<std::uint64_t>>, "0", "0"},
      {test::from_buffered<std::optional<std::string>>, "null", "null"},
      {test::from_buffered<std::optional<DeletedWhen>>, R"("notBlank")", R"("notBlank")"},
      {test::from_buffered<std::optional<DeletedWhen>>, "true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tabrix::core
