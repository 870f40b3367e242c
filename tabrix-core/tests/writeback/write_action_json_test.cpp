// The stored form of a dataset's write-back settings: write actions and their parameter bindings,
// as the settings document holds them and as parsed request values carry them.

#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::may_first;

using test::from_parsed;
using test::from_text;
using test::parsed;

// Every flag here differs from its default, and two integers sit at their type's upper limit:
// `order` at 4294967295 for u32 and `authorUserId` at 18446744073709551615 for u64. A member lost
// on the way would therefore read back as something else. Member order and the absence of
// whitespace count too, because the text is compared byte for byte. In the constant's value, `z`
// stands before `a`, so an object's keys have to stay in stored order rather than be sorted.
constexpr const char* kFullAction =
    R"({"actionId":"0123456789abcdef0123456789abcdef","name":"Close order","operation":"delete",)"
    R"("order":4294967295,"enabled":false,"dryRun":true,"notifyAuthorOnFailure":false,)"
    R"("target":{"kind":"table","dataSourceId":7,"object":{"name":"orders","type":"table"}},)"
    R"("keys":["id","region"],"bindings":[{"parameter":"id","source":"key","field":"id"},)"
    R"({"parameter":"@tags","source":"const","patch":false,"listMode":"delimited","delimiter":";",)"
    R"("value":{"z":[1,"a",null],"a":{}}}],"authorUserId":18446744073709551615,)"
    R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T09:00:00Z","updatedBy":3,)"
    R"("authorOk":false,"disabledReason":"the author lost access"})";

TEST(WriteActionForm, EveryMemberRoundTripsByteForByte) {
  // The fixture and `kFullAction` describe the same action in two forms; a change to one needs the
  // matching change to the other, or all four comparisons below fail.
  const WriteAction full = test::full_write_action();
  EXPECT_EQ(json::write_json_text(full), kFullAction);
  EXPECT_EQ(json::read_json_text<WriteAction>(kFullAction).value(), full);
  // The same round trip without the text reader and writer: a parsed value goes in here and a
  // built value comes out on the next line, so a member that only one of the two paths handles is
  // caught.
  EXPECT_EQ(json::read_json_value<WriteAction>(parsed(kFullAction)).value(), full);
  EXPECT_EQ(json::write_json_value(full), parsed(kFullAction));

  // The first braces fill the key fields and the second the action list. The expected text embeds
  // `kFullAction` unchanged, so an action inside settings must be written exactly as it is on its
  // own, with `keyFields` ahead of `actions`.
  WritebackSettings settings{{"id", "region"}, {full}};
  const std::string text = std::string(R"({"keyFields":["id","region"],"actions":[)") + kFullAction + "]}";
  EXPECT_EQ(json::write_json_text(settings), text);
  EXPECT_EQ(json::read_json_text<WritebackSettings>(text).value(), settings);
  EXPECT_EQ(json::read_json_value<WritebackSettings>(parsed(text)).value(), settings);
}

TEST(WriteActionForm, AbsentMembersTakeTheirDefaults) {
  const std::string bare = R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"}})";
  // What the writer makes of a bare action: members with a default are written even when they hold
  // it, while `createdAt`, `updatedAt`, `authorOk` and `disabledReason` are left out when absent.
  // `written` is thus longer than `bare`, yet both read as the same action.
  const std::string written =
      R"({"actionId":"","name":"n","operation":"update","order":0,"enabled":true,"dryRun":false,)"
      R"("notifyAuthorOnFailure":true,"target":{"kind":"qvql","text":"t"},"keys":[],"bindings":[],)"
      R"("authorUserId":0,"updatedBy":0})";
  // `operation` is not set here, so the comparison also relies on a fresh `WriteAction` starting
  // as an update.
  WriteAction expected;
  expected.name = "n";
  expected.target = WriteTarget(QvqlTarget{"t"});
  // Four spellings of one action. The array form stops after its eighth element, the target, and
  // the other eight members take their defaults. In the last text null stands for absence in the
  // four optional members, and the unknown `disabled` is skipped instead of switching `enabled`
  // off.
  for (const std::string& in :
       {bare, written, std::string(R"(["","n","update",0,true,false,true,{"kind":"qvql","text":"t"}])"),
        std::string(R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},"authorOk":null,)"
                    R"("createdAt":null,"updatedAt":null,"disabledReason":null,"disabled":true})")}) {
    auto r = json::read_json_text<WriteAction>(in);
    // A failed read has to end the test here, because the next line dereferences the result.
    ASSERT_TRUE(r) << in << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << in;
    EXPECT_EQ(json::read_json_value<WriteAction>(parsed(in)).value(), expected) << in;
  }
  EXPECT_EQ(json::write_json_text(expected), written);

  // A binding of the two required members is written back with those two alone.
  for (const char* in : {R"({"parameter":"id","source":"key"})", R"(["id","key"])",
                         R"({"source":{"key":null},"patch":null,"value":null,"parameter":"id"})",
                         R"(["id","key",null,null,null,null,null])"})
    EXPECT_EQ(from_text<Binding>(in), R"({"parameter":"id","source":"key"})") << in;

  // Settings without key fields or actions; both keys are always written.
  for (const char* in : {"{}", "[]", R"({"keyFields":[]})", R"([[]])"})
    EXPECT_EQ(from_text<WritebackSettings>(in), R"({"keyFields":[],"actions":[]})") << in;
  // One list given and the other missing: `actions` falls back to empty on its own, independent of
  // `keyFields`.
  EXPECT_EQ(from_text<WritebackSettings>(R"({"keyFields":["id"]})"), R"({"keyFields":["id"],"actions":[]})");
}

TEST(WriteActionForm, TextRefusals) {
  struct Case {
    const char* in;
    // Compared as a whole, position included, so editing an input usually moves the column
    // expected here.
    const char* error;
  };
  // The column shows how far the reader had got. `{"parameter":"id"}` is 18 characters long and
  // the missing `source` is noticed at its closing brace, column 18. A duplicate name is refused
  // at the name's closing quote, column 52, before its second value is read. A `source` that is
  // neither string nor object fails on its first character, column 28, while an unknown word is
  // reported at its closing quote, column 34 for `"Const"`.
  const Case bindings[] = {
      {R"({"parameter":"id"})", "missing field `source` at line 1 column 18"},
      {R"({"field":"f"})", "missing field `parameter` at line 1 column 13"},
      {R"(["id"])", "invalid length 1, expected struct Binding with 7 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Binding with 7 elements at line 1 column 2"},
      {R"(["id","key",null,null,null,null,null,1])", "trailing characters at line 1 column 38"},
      {R"({"parameter":"id","source":"Const"})", "unknown variant `Const`, expected one of `key`, `new`, `cleared`, `old`, `const`, `user`, `run`, `operation`, `now`, `recordId` at line 1 column 34"},
      {R"({"parameter":"id","source":{"Now":null}})", "unknown variant `Now`, expected one of `key`, `new`, `cleared`, `old`, `const`, `user`, `run`, `operation`, `now`, `recordId` at line 1 column 33"},
      {R"({"parameter":"id","source":1})", "expected value at line 1 column 28"},
      {R"({"parameter":"id","source":null})", "expected value at line 1 column 28"},
      {R"({"parameter":"id","source":["key"]})", "expected value at line 1 column 28"},
      {R"({"parameter":"id","source":"key","patch":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 47"},
      {R"({"parameter":"id","source":"key","listMode":"csv"})", "unknown variant `csv`, expected `native` or `delimited` at line 1 column 49"},
      {R"({"parameter":"id","source":"key","listMode":"Delimited"})", "unknown variant `Delimited`, expected `native` or `delimited` at line 1 column 55"},
      {R"({"parameter":5,"source":"key"})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"parameter":null,"source":"key"})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"parameter":"id","source":"key","field":"a","field":"a"})", "duplicate field `field` at line 1 column 52"},
      {R"("id")", "invalid type: string \"id\", expected struct Binding at line 1 column 4"},
  };
  // `from_text` yields either the record written back or the error text, so an input that was
  // wrongly accepted shows up as a mismatch too.
  for (const Case& c : bindings) EXPECT_EQ(from_text<Binding>(c.in), c.error) << c.in;

  // For a short array the length named is the index of the first required element that is missing,
  // not the number of elements given. `[]` reports 1 because `actionId` at index 0 has a default
  // and `name` at index 1 has none. Five elements report 7, since `dryRun` and
  // `notifyAuthorOnFailure` can be filled in but the target at index 7 cannot.
  const Case actions[] = {
      {R"({"name":"n"})", "missing field `operation` at line 1 column 12"},
      {R"({"name":"n","operation":"update"})", "missing field `target` at line 1 column 33"},
      {R"({"operation":"update"})", "missing field `name` at line 1 column 22"},
      {"[]", "invalid length 1, expected struct WriteAction with 16 elements at line 1 column 2"},
      {R"(["",""])", "invalid length 2, expected struct WriteAction with 16 elements at line 1 column 7"},
      {R"(["","n","update",0,true])", "invalid length 7, expected struct WriteAction with 16 elements at line 1 column 24"},
      {R"({"name":"n","operation":"Update","target":{"kind":"qvql","text":"t"}})", "unknown variant `Update`, expected one of `update`, `insert`, `delete` at line 1 column 32"},
      {R"({"name":"n","operation":{"delete":null},"target":{"kind":"qvql","text":"t"},"enabled":null})", "invalid type: null, expected a boolean at line 1 column 90"},
      {R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},"authorUserId":null})", "invalid type: null, expected u64 at line 1 column 88"},
      {R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},"order":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
      {R"({"name":"n","operation":"update","target":{"kind":"sql","text":"t"}})", "unknown variant `sql`, expected one of `replay`, `qvql`, `procedure`, `table`, `text` at line 1 column 55"},
      {R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},"createdAt":"soon"})", "input contains invalid characters at line 1 column 87"},
      {R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},"keys":null})", "invalid type: null, expected a sequence at line 1 column 80"},
      {R"({"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},)"
       R"("bindings":[{"parameter":"a","source":"key"},{"parameter":"b"}]})",
       "missing field `source` at line 1 column 131"},
      {R"({"name":"n","name":"n","operation":"update","target":{"kind":"qvql","text":"t"}})", "duplicate field `name` at line 1 column 18"},
  };
  for (const Case& c : actions) EXPECT_EQ(from_text<WriteAction>(c.in), c.error) << c.in;

  // Errors deep inside keep their position in the whole text. The binding without `source` fails
  // at column 131 in the action list above and at 143 here, as `{"actions":[` puts 12 characters
  // in front. The message for null says `Writeback`, which is the name the form reports, not the
  // C++ type's.
  const Case settings[] = {
      {R"({"keyFields":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"actions":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"keyFields":[1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
      {"null", "invalid type: null, expected struct Writeback at line 1 column 4"},
      {R"({"actions":[{"name":"n","operation":"update","target":{"kind":"qvql","text":"t"},)"
       R"("bindings":[{"parameter":"a","source":"key"},{"parameter":"b"}]}]})",
       "missing field `source` at line 1 column 143"},
  };
  for (const Case& c : settings) EXPECT_EQ(from_text<WritebackSettings>(c.in), c.error) << c.in;
}

// Parsed request values carry the same records: the same members, and array forms whose length
// errors name the array as a value sees it.
TEST(WriteActionForm, ParsedValueRefusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A parsed value has no text position, so these messages end without line and column. The second
  // array holds sixteen acceptable elements and one more; its error gives the full length, 17,
  // where the text reader would stop at the extra element with `trailing characters`.
  const Case actions[] = {
      {R"(["n"])", "invalid length 1, expected struct WriteAction with 16 elements"},
      {R"(["","n","update",0,true,false,true,{"kind":"qvql","text":"t"},[],[],0,null,null,0,null,null,1])", "invalid length 17, expected fewer elements in array"},
  };
  for (const Case& c : actions) EXPECT_EQ(from_parsed<WriteAction>(c.in), c.error) << c.in;
  EXPECT_EQ(from_parsed<Binding>(R"(["id"])"), "invalid length 1, expected struct Binding with 7 elements");
  // Both real members are valid empty lists, so only the third element can cause the refusal.
  EXPECT_EQ(from_parsed<WritebackSettings>("[[],[],[]]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(from_parsed<WritebackSettings>("[]"), R"({"keyFields":[],"actions":[]})");
}

}  // namespace
}  // namespace tabrix::core
