// The JSON forms of write targets and of the words that write actions and their bindings use.

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::from_text;

TEST(WriteTargetForm, WritesTheTagFirstAndLeavesOutOnlyAbsentIds) {
  // Zero and the empty string count as present: `dataSourceId` 0 and `connectionId` "" are both
  // written, and only an empty optional drops its key. Members without an optional, such as a
  // replay's `name`, are written even when blank. The 18446744073709551615 case holds the largest
  // u64, which must come out with every digit intact.
  const std::pair<WriteTarget, std::string_view> cases[] = {
      {TableTarget{std::nullopt, std::nullopt, TargetObject{"orders", "table"}},
       R"({"kind":"table","object":{"name":"orders","type":"table"}})"},
      {ProcedureTarget{0, "c1", TargetObject{"set_price", "procedure"}},
       R"({"kind":"procedure","dataSourceId":0,"connectionId":"c1","object":{"name":"set_price","type":"procedure"}})"},
      {ReplayTarget{7, std::nullopt, ""}, R"({"kind":"replay","replayQueryId":7,"name":""})"},
      {ReplayTarget{18446744073709551615u, "Sales/EU", "fix"},
       R"({"kind":"replay","replayQueryId":18446744073709551615,"folder":"Sales/EU","name":"fix"})"},
      {QvqlTarget{"UPDATE sales SET \"done\" = true\n"}, R"({"kind":"qvql","text":"UPDATE sales SET \"done\" = true\n"})"},
      {TextTarget{std::nullopt, "", 0, ""}, R"({"kind":"text","connectionId":"","queryTextId":0,"textHash":""})"},
      {TextTarget{3, std::nullopt, 5, "ab12"}, R"({"kind":"text","dataSourceId":3,"queryTextId":5,"textHash":"ab12"})"},
  };
  for (const auto& [target, text] : cases) {
    // Byte equality fixes the place of the tag and the order of the members, which reading back
    // alone would not reveal, since the reader accepts members in any order.
    EXPECT_EQ(json::write_json_text(target), text);
    // The in-memory form keeps the same members in the same order.
    EXPECT_EQ(json::write_json_text(json::write_json_value(target)), text);
    // Completes the round trip: absent ids must come back as absent, not as zero or an empty
    // string.
    EXPECT_EQ(json::read_json_text<WriteTarget>(text).value(), target) << text;
  }
}

TEST(WriteTargetForm, ReadsTheTagAnywhereAndFillsDefaults) {
  // In the array form the tag comes first and the variant's own members follow in written order.
  // `["text",1,null,2]` gives data source 1, no connection and query text 2, with the hash filled
  // in as empty. Null in the middle holds the place of an optional member, while defaulted members
  // at the end can simply be left off.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"table","dataSourceId":null,"connectionId":null,"object":{"name":"o","type":"t"}})",
       R"({"kind":"table","object":{"name":"o","type":"t"}})"},
      {R"({"object":{"type":"t","name":"o","x":1},"dataSourceId":3,"kind":"table"})",
       R"({"kind":"table","dataSourceId":3,"object":{"name":"o","type":"t"}})"},
      {R"({"kind":"replay","folder":null,"replayQueryId":7})", R"({"kind":"replay","replayQueryId":7,"name":""})"},
      {R"({"kind":"text","queryTextId":0})", R"({"kind":"text","queryTextId":0,"textHash":""})"},
      // A member of another variant is skipped like any unknown one.
      {R"({"kind":"table","text":"DELETE FROM t","object":["o","t"]})",
       R"({"kind":"table","object":{"name":"o","type":"t"}})"},
      {R"(["qvql","DELETE FROM d WHERE a = 1"])", R"({"kind":"qvql","text":"DELETE FROM d WHERE a = 1"})"},
      {R"(["replay",7])", R"({"kind":"replay","replayQueryId":7,"name":""})"},
      {R"(["procedure",null,"c",["p","procedure"]])",
       R"({"kind":"procedure","connectionId":"c","object":{"name":"p","type":"procedure"}})"},
      {R"(["text",1,null,2])", R"({"kind":"text","dataSourceId":1,"queryTextId":2,"textHash":""})"},
  };
  // The result is checked through its written form, so differently ordered or abbreviated inputs
  // all have to arrive at the same normal text.
  for (const auto& [in, out] : cases) EXPECT_EQ(from_text<WriteTarget>(in), out) << in;
}

TEST(WriteTargetForm, RefusalsNameWhatWasExpected) {
  // Array lengths are counted without the tag. `["table"]` reports 2 because both ids can be
  // absent and the object at index 2 cannot, while `["replay"]` reports 0, its first member being
  // required. A fault in a member is placed at the end of the target, not at the member: the
  // string `"7"` ends at column 34, but the error names column 54, the closing brace. Faults in
  // the tag are placed where they occur, so a second `kind` is refused at column 22.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"text","dataSourceId":1})", "missing field `queryTextId` at line 1 column 32"},
      {R"({"kind":"table","object":{"name":"o"}})", "missing field `type` at line 1 column 38"},
      {R"(["table"])", "invalid length 2, expected struct variant WriteTarget::Table with 3 elements at line 1 column 9"},
      {R"(["replay"])", "invalid length 0, expected struct variant WriteTarget::Replay with 3 elements at line 1 column 10"},
      {R"(["qvql"])", "invalid length 0, expected struct variant WriteTarget::Qvql with 1 element at line 1 column 8"},
      {R"(["text",null,null])", "invalid length 2, expected struct variant WriteTarget::Text with 4 elements at line 1 column 18"},
      {R"(["qvql","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {R"({"kind":"table","object":["o"]})", "invalid length 1, expected struct TargetObject with 2 elements at line 1 column 31"},
      {R"({"kind":"table","object":["o","t","u"]})", "invalid length 3, expected 2 elements in sequence at line 1 column 39"},
      {R"({"kind":"table","object":"o"})", R"(invalid type: string "o", expected struct TargetObject at line 1 column 29)"},
      {R"({"kind":"table","kind":"table","object":["o","t"]})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"table","object":["o","t"],"object":["o","t"]})", "duplicate field `object` at line 1 column 54"},
      {R"({"kind":"QVQL","text":"x"})",
       "unknown variant `QVQL`, expected one of `replay`, `qvql`, `procedure`, `table`, `text` at line 1 column 14"},
      {R"({"kind":"Table"})",
       "unknown variant `Table`, expected one of `replay`, `qvql`, `procedure`, `table`, `text` at line 1 column 15"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"replay","replayQueryId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"kind":"replay","replayQueryId":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 37"},
      {R"({"kind":"replay","replayQueryId":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 54"},
      {R"({"kind":"replay","replayQueryId":7,"name":null})", "invalid type: null, expected a string at line 1 column 47"},
      {R"({"kind":"qvql","text":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"kind":"table","dataSourceId":"7","object":["o","t"]})",
       R"(invalid type: string "7", expected u64 at line 1 column 54)"},
      {R"("table")", R"(invalid type: string "table", expected internally tagged enum WriteTarget at line 1 column 7)"},
      {R"(null)", "invalid type: null, expected internally tagged enum WriteTarget at line 1 column 4"},
  };
  for (const auto& [in, error] : cases) EXPECT_EQ(from_text<WriteTarget>(in), error) << in;
}

TEST(TargetObjectForm, ReadsFromAParsedValue) {
  // The second entry is the normal text for accepted inputs and the message for refused ones. The
  // type is free text here, so `any text` is accepted, and unknown members are skipped. An array
  // that is too long reports its full length, 3, in the wording used for parsed values.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"any text","name":"o","more":[1]})", R"({"name":"o","type":"any text"})"},
      {R"(["o","procedure"])", R"({"name":"o","type":"procedure"})"},
      {R"({"name":"o"})", "missing field `type`"},
      {R"({"name":"o","type":null})", "invalid type: null, expected a string"},
      {R"(["o"])", "invalid length 1, expected struct TargetObject with 2 elements"},
      {R"(["o","t","u"])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [in, out] : cases) {
    // The parse result is dereferenced directly, so each input has to be well-formed JSON; only
    // the shape of the record may be wrong.
    auto r = json::read_json_value<TargetObject>(*json::parse_value(in));
    // Folds success and failure into one string, which lets a single table cover both.
    EXPECT_EQ(r ? json::write_json_text(*r) : r.error().to_string(), out) << in;
  }
}

TEST(WriteActionWords, ReadAsWordOrSingleKeyObjectWithNull) {
  // A word may also be given as the single key of an object whose value is null, and spaces around
  // the parts are allowed. Writing always returns the plain word. Case matters, so `Insert` is
  // unknown. An empty object fails at column 2, where a key was due, and a number fails at its
  // first character.
  const std::pair<std::string_view, std::string_view> operations[] = {
      {R"("update")", R"("update")"},
      {R"({"insert":null})", R"("insert")"},
      {R"( { "delete" : null } )", R"("delete")"},
      {R"({"insert":{}})", "invalid type: map, expected unit at line 1 column 10"},
      {R"("Insert")", "unknown variant `Insert`, expected one of `update`, `insert`, `delete` at line 1 column 8"},
      {R"({})", "expected value at line 1 column 2"},
      {R"(1)", "expected value at line 1 column 1"},
  };
  for (const auto& [in, out] : operations) EXPECT_EQ(from_text<WriteOperation>(in), out) << in;
  // The other two word types follow the same rules, so a few samples stand for each.
  EXPECT_EQ(from_text<BindingValueSource>(R"("recordId")"), R"("recordId")");
  EXPECT_EQ(from_text<BindingValueSource>(R"({"now":null})"), R"("now")");
  // `field` names a member of a binding but is not a source, and the refusal lists the accepted
  // words in their declared order.
  EXPECT_EQ(from_text<BindingValueSource>(R"("field")"),
            "unknown variant `field`, expected one of `key`, `new`, `cleared`, `old`, `const`, `user`, `run`, "
            "`operation`, `now`, `recordId` at line 1 column 7");
  EXPECT_EQ(from_text<ListMode>(R"("delimited")"), R"("delimited")");
  // With just two words to choose from, the message reads "`native` or `delimited`" without the
  // "one of" used for longer lists.
  EXPECT_EQ(from_text<ListMode>(R"("list")"), "unknown variant `list`, expected `native` or `delimited` at line 1 column 6");
}

TEST(WriteActionWords, FormAndMessageWordsAgree) {
  // `write_operation_word` returns the bare word, so the quotes are added before comparing with
  // the JSON text. The operations are listed by hand: a new one is not covered until it is added
  // to this loop.
  for (const WriteOperation op : {WriteOperation::Update, WriteOperation::Insert, WriteOperation::Delete})
    EXPECT_EQ(json::write_json_text(op), "\"" + std::string(write_operation_word(op)) + "\"");
}

}  // namespace
}  // namespace tabrix::core
