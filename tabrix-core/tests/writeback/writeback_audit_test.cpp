// The records of a write-back run (audit entries, receipts, the outcome of a row), what a caller
// may edit, and the array forms in which these and the neighbouring records arrive as parsed values.

#include "tabrix-core/writeback/writeback_audit.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core {
namespace {

using test::may_first;

using test::expect_form;
using test::read_error;

using test::parsed;

using test::value_error;

// Only the keys that may not be left out stand here. It has to stay in step with required_only()
// below, since the test reads this text and compares the result with that entry.
constexpr const char* kRequiredOnly =
    R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert","outcome":"notFound"})";

// Sets the six members that have no default and leaves the rest untouched, so comparing a read
// entry with this one also checks the defaults: empty texts, zero counts, no maps, both flags
// false.
WritebackAuditEntry required_only() {
  WritebackAuditEntry e;
  e.run_id = 9;
  e.at = may_first(8);
  e.invoker_user_id = 3;
  e.author_user_id = 4;
  e.operation = WriteOperation::Insert;
  e.outcome = WriteOutcome::NotFound;
  return e;
}

// The full entry uses the largest values on purpose. 4294967295 is the top of an unsigned 32-bit
// number, and 18446744073709551615 the top of an unsigned 64-bit one, which would be rounded if it
// passed through a double. The old values list `z` before `a`, so sorting the members would break
// the comparison.
TEST(WritebackAuditEntryForm, EveryMemberWrittenAndReadBack) {
  const WritebackAuditEntry full = test::full_audit_entry();
  expect_form(full,
              R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,)"
              R"("actionId":"0123456789abcdef0123456789abcdef","actionName":"Close order","operation":"delete",)"
              R"("target":"table orders","rowIndex":4294967295,"key":{"id":7,"region":"north"},)"
              R"("old":{"z":null,"a":[1.5,"x"]},"new":{},"cleared":["note","due"],"outcome":"skipped",)"
              R"("affected":18446744073709551615,"message":"an earlier row stopped this step","dryRun":true,)"
              R"("restricted":true})");

  // Without key, old and new they are written as null; `restricted` false is left out.
  const char* written =
      R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"actionId":"",)"
      R"("actionName":"","operation":"insert","target":"","rowIndex":0,"key":null,"old":null,"new":null,)"
      R"("cleared":[],"outcome":"notFound","affected":0,"message":"","dryRun":false})";
  expect_form(required_only(), written);
  // Three spellings of one entry. The first goes by name; the second is an array of 14 positions
  // that ends at the outcome, so the four after it take their defaults; the third fills all 18,
  // gives the time as 10:00 at +02:00, which is 08:00 UTC, and writes the operation as an object
  // of one member holding null.
  for (const char* in : {kRequiredOnly,
                         R"([9,"2024-05-01T08:00:00Z",3,4,"","","insert","",0,null,null,null,[],"notFound"])",
                         R"([9,"2024-05-01T10:00:00+02:00",3,4,"","",{"insert":null},"",0,null,null,null,[],"notFound",0,"",false,false])"}) {
    auto text = json::read_json_text<WritebackAuditEntry>(in);
    ASSERT_TRUE(text) << in << ": " << text.error().to_string();
    EXPECT_EQ(*text, required_only()) << in;
    // The same input goes in once more as an already parsed value, because text and values have
    // separate read functions that must agree.
    EXPECT_EQ(json::read_json_value<WritebackAuditEntry>(parsed(in)).value(), required_only()) << in;
  }
}

WritebackAuditEntry required_only_ok() {
  WritebackAuditEntry e = required_only();
  e.outcome = WriteOutcome::Ok;
  return e;
}

// Each input is refused twice, once read straight from text and once from a parsed value. The
// wording is mostly the same, but only the text reader knows a position, so only its message ends
// in a line and column.
TEST(WritebackAuditEntryForm, Refusals) {
  struct Case {
    std::string in;
    const char* text_error;
    // Null skips the check on the parsed value. The two rows that use it, a repeated key and a
    // second object after the entry, are about the text itself and not about a value.
    const char* value_error;
  };
  // This prefix is 95 characters long, and the columns below count from it. With `"outcome":"Ok"`
  // added, the key and colon take 10 more and the quoted tag 4, so the error stands at 95 + 10 + 4
  // = 109. Changing the prefix shifts the columns of the rows built on it.
  const std::string head = R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert",)";
  // For a short array the length in the message is the position of the first required element not
  // found, counted from zero, and not always the array's size. The array of five values lacks
  // position 5, the action name, which has a default, and then position 6, the operation, which
  // has none: hence `invalid length 6`. The array of 13 stops right before the outcome at position
  // 13. An array of 19 is too long in both readers, but the text reader calls the surplus trailing
  // characters.
  const Case cases[] = {
      {R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert"})",
       "missing field `outcome` at line 1 column 95", "missing field `outcome`"},
      {R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4})",
       "missing field `operation` at line 1 column 74", "missing field `operation`"},
      {head + R"("outcome":"Ok"})",
       "unknown variant `Ok`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, `skipped` at line 1 column 109",
       "unknown variant `Ok`, expected one of `ok`, `notFound`, `multiple`, `invalidValue`, `rowAccess`, `error`, `skipped`"},
      {head + R"("outcome":"ok","key":[1,2]})", "invalid type: sequence, expected a map at line 1 column 116",
       "invalid type: sequence, expected a map"},
      {head + R"("outcome":"ok","new":"x"})", "invalid type: string \"x\", expected a map at line 1 column 119",
       "invalid type: string \"x\", expected a map"},
      {head + R"("outcome":"ok","target":null})", "invalid type: null, expected a string at line 1 column 123",
       "invalid type: null, expected a string"},
      {head + R"("outcome":"ok","cleared":null})", "invalid type: null, expected a sequence at line 1 column 124",
       "invalid type: null, expected a sequence"},
      {head + R"("outcome":"ok","rowIndex":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 131",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"("outcome":"ok","outcome":"ok"})", "duplicate field `outcome` at line 1 column 119", nullptr},
      {R"([9,"2024-05-01T08:00:00Z",3,4,"","","insert","",0,null,null,null,[]])",
       "invalid length 13, expected struct WritebackAuditEntry with 18 elements at line 1 column 68",
       "invalid length 13, expected struct WritebackAuditEntry with 18 elements"},
      {R"([9,"2024-05-01T08:00:00Z",3,4,""])",
       "invalid length 6, expected struct WritebackAuditEntry with 18 elements at line 1 column 33",
       "invalid length 6, expected struct WritebackAuditEntry with 18 elements"},
      {R"([9,"2024-05-01T08:00:00Z",3,4,"","","insert","",0,null,null,null,[],"ok",0,"",false,false,1])",
       "trailing characters at line 1 column 91", "invalid length 19, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct WritebackAuditEntry at line 1 column 1",
       "invalid type: integer `7`, expected struct WritebackAuditEntry"},
      // Of two required keys missing, the one declared first is named.
      {R"({"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert"})",
       "missing field `runId` at line 1 column 85", "missing field `runId`"},
      // The audit's target is the text naming it, never a write action's target record.
      {head + R"("outcome":"ok","target":{"kind":"qvql","text":"t"}})",
       "invalid type: map, expected a string at line 1 column 119", "invalid type: map, expected a string"},
      {head + R"("outcome":"ok","old":5})", "invalid type: integer `5`, expected a map at line 1 column 117",
       "invalid type: integer `5`, expected a map"},
      {head + R"("outcome":"ok"} {})", "trailing characters at line 1 column 112", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<WritebackAuditEntry>(c.in), c.text_error) << c.in;
    if (c.value_error != nullptr) {
      EXPECT_EQ(value_error<WritebackAuditEntry>(c.in), c.value_error) << c.in;
    }
  }
  // 4294967295 is still a row index.
  EXPECT_EQ(read_error<WritebackAuditEntry>(head + R"("outcome":"ok","rowIndex":4294967295})"), "read");
  // A line may end in white space, its line break included.
  EXPECT_EQ(read_error<WritebackAuditEntry>(head + "\"outcome\":\"ok\"}  \r\n"), "read");
}

// A null for a map of values is no map at all; an empty object is a map with nothing in it.
TEST(WritebackAuditEntryForm, NullAndEmptyValueMapsDiffer) {
  const std::string head = R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert",)";
  auto null_old = json::read_json_text<WritebackAuditEntry>(head + R"("outcome":"ok","old":null})");
  ASSERT_TRUE(null_old) << null_old.error().to_string();
  // An absent map has to stay distinguishable from an empty one, so the member is an optional and
  // null leaves it without a value.
  EXPECT_FALSE(null_old->old.has_value());
  auto empty_old = json::read_json_text<WritebackAuditEntry>(head + R"("outcome":"ok","old":{}})");
  ASSERT_TRUE(empty_old) << empty_old.error().to_string();
  // This must stop the test when it fails, since the next line looks inside the optional, which is
  // undefined when it holds nothing.
  ASSERT_TRUE(empty_old->old.has_value());
  EXPECT_TRUE(empty_old->old->empty());
}

// A month file lists newest first; a line that does not read is passed over, never in the way of
// the lines around it.
TEST(WritebackAuditListing, NewestFirstPassingOverDamagedLines) {
  // Builds one valid line known by its run id. The tail lands directly after the closing brace, so
  // " {}" puts a second value on the same line.
  auto line = [](std::uint64_t run, const char* tail = "") {
    return R"({"runId":)" + std::to_string(run) +
           R"(,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert","outcome":"ok"})" +
           tail;
  };
  struct Case {
    std::string file;
    std::vector<std::uint64_t> runs;
  };
  // The expected ids run from the end of the file to its start. In the fourth row, run 2 is lost
  // to its second value and run 4 to the cut after 30 characters, which falls inside its time, so
  // 3 and 1 remain. In the fifth, run 5 has nothing but its id and run 7 names an unknown
  // operation, yet run 6 between them is still listed.
  const Case cases[] = {
      {"", {}},
      {line(1) + "\n" + line(2) + "\n" + line(3) + "\n", {3, 2, 1}},
      // The last line need not end in a line break; blank lines and white space after an entry are fine.
      {line(1) + "\n\n" + line(2) + " \r\n" + line(3), {3, 2, 1}},
      // A second value after an entry, a torn last line, a missing required key and a bad tag.
      {line(1) + "\n" + line(2, " {}") + "\n" + line(3) + "\n" + line(4).substr(0, 30) + "\n", {3, 1}},
      {R"({"runId":5})" "\n" + line(6) + "\n" R"({"runId":7,"operation":"merge"})" "\n", {6}},
      {"\n\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> runs;
    for (const WritebackAuditEntry& e : read_writeback_audit(c.file)) runs.push_back(e.run_id);
    EXPECT_EQ(runs, c.runs) << c.file;
  }
  // The table compares run ids alone; this compares one whole entry, so a listing that kept the id
  // but lost other members would be noticed.
  EXPECT_EQ(read_writeback_audit(line(9) + "\n"), std::vector<WritebackAuditEntry>{required_only_ok()});
}

// Only the message has a default. An array of three values reads with an empty message, while an
// array of two fails at position 2, the affected count.
TEST(WritebackReceiptForm, WrittenWholeAndReadWithoutMessage) {
  expect_form(WritebackReceipt{3, WriteOutcome::RowAccess, 0, "not yours"},
              R"({"rowIndex":3,"outcome":"rowAccess","affected":0,"message":"not yours"})");
  EXPECT_EQ(json::read_json_value<WritebackReceipt>(parsed(R"([2,"invalidValue",1])")).value(),
            (WritebackReceipt{2, WriteOutcome::InvalidValue, 1, ""}));
  EXPECT_EQ(value_error<WritebackReceipt>(R"([2,"ok"])"), "invalid length 2, expected struct WritebackReceipt with 4 elements");
  EXPECT_EQ(value_error<WritebackReceipt>(R"({"rowIndex":2,"affected":1})"), "missing field `outcome`");
  // Leaving the message out is allowed, but null does not count as leaving it out.
  EXPECT_EQ(value_error<WritebackReceipt>(R"({"rowIndex":2,"outcome":"ok","affected":1,"message":null})"),
            "invalid type: null, expected a string");
}

// An edit that is not offered is written as null, and its key has to be there when read: without
// `update` the object is refused, although `"update":null` is accepted. A reader of the JSON can
// thus tell "not offered" from "not stated".
TEST(EditabilityForm, BothEditsStatedEvenWhenNotOffered) {
  Editability e{false, {"id"}, UpdateEditability{{"qty"}, {"note"}}, InsertEditability{{"id", "qty"}, {"id"}}, true, {}};
  expect_form(e, R"({"direct":false,"keyFields":["id"],"update":{"fields":["qty"],"clearable":["note"]},)"
                 R"("insert":{"fields":["id","qty"],"required":["id"]},"delete":true,"reasons":[]})");
  const Editability none{false, {}, std::nullopt, std::nullopt, false, {"mode"}};
  expect_form(none, R"({"direct":false,"keyFields":[],"update":null,"insert":null,"delete":false,"reasons":["mode"]})");
  // The array form nests: the update is itself an array, its fields first and its clearable fields
  // second.
  EXPECT_EQ(json::read_json_value<Editability>(parsed(R"([false,[],[["qty"],["note"]],null,true,[]])")).value(),
            (Editability{false, {}, UpdateEditability{{"qty"}, {"note"}}, std::nullopt, true, {}}));

  struct Case {
    const char* in;
    const char* error;
  };
  // A nested record reports its own name and size. `[["qty"]]` in the update's place has one of
  // its two elements, so the message names UpdateEditability and not the record around it.
  const Case cases[] = {
      {R"([false,[],null,null,false])", "invalid length 5, expected struct Editability with 6 elements"},
      {R"([false,[],[["qty"]],null,false,[]])", "invalid length 1, expected struct UpdateEditability with 2 elements"},
      {R"([false,[],null,[["a"]],false,[]])", "invalid length 1, expected struct InsertEditability with 2 elements"},
      {R"({"direct":false,"keyFields":[],"insert":null,"delete":false,"reasons":[]})", "missing field `update`"},
      {R"({"direct":false,"keyFields":[],"update":null,"insert":null,"delete":null,"reasons":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"direct":false,"keyFields":[],"update":{"fields":[]},"insert":null,"delete":false,"reasons":[]})",
       "missing field `clearable`"},
      {R"([false,[],null,null,false,[],1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Editability>(c.in), c.error) << c.in;
}

// The neighbouring records of a write-back as parsed values carry them in their array form.
TEST(WritebackArrayForms, LengthsAndDefaultsFromParsedValues) {
  struct Case {
    const char* in;
    // Each instance of value_error has this one signature whatever type it reads, which lets a
    // single table mix several record types.
    std::string (*read)(std::string_view);
    const char* error;
  };
  // The rows mark where the required part of each array ends. A write action of eight values is
  // read and one of seven is refused, so the target in eighth place is the last that must be
  // given, although the message speaks of 16 elements.
  const Case cases[] = {
      {R"([1,2,"oneToMany",[["Id","CustomerId"]]])", &value_error<ConnectionInput>, "read"},
      {R"([1,2,"oneToMany"])", &value_error<ConnectionInput>, "invalid length 3, expected struct ConnectionInput with 4 elements"},
      {R"([1,2,"oneToMany",[["Id"]]])", &value_error<ConnectionInput>, "invalid length 1, expected struct ConnectionField with 2 elements"},
      {R"([1,2,"oneToMany",null])", &value_error<ConnectionInput>, "invalid type: null, expected a sequence"},
      {R"(["a","b","c"])", &value_error<ConnectionField>, "invalid length 3, expected fewer elements in array"},
      {R"(["top"])", &value_error<TextParameter>, "invalid length 1, expected struct TextParameter with 6 elements"},
      {R"(["top","int",false,null,false,null,1])", &value_error<TextParameter>, "invalid length 7, expected fewer elements in array"},
      {R"(["","n","update",0,true,false,true,["qvql","t"]])", &value_error<WriteAction>, "read"},
      {R"(["","n","update",0,true,false,true])", &value_error<WriteAction>, "invalid length 7, expected struct WriteAction with 16 elements"},
      {R"(["p"])", &value_error<Binding>, "invalid length 1, expected struct Binding with 7 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.in), c.error) << c.in;

  // A text parameter of a name and a type, and a write action of eight values, take their defaults.
  EXPECT_EQ(json::read_json_value<TextParameter>(parsed(R"(["top","int"])")).value(),
            (TextParameter{"top", ValueType::Int, false, std::nullopt, false, std::nullopt}));
  // The members not set here keep their defaults, and the comparison covers them too. The array
  // spells out true, false, true between the order and the target, so it also fails if one of
  // those three defaults changes.
  WriteAction eight;
  eight.name = "n";
  eight.operation = WriteOperation::Insert;
  eight.order = 2;
  eight.target = WriteTarget(QvqlTarget{"t"});
  EXPECT_EQ(json::read_json_value<WriteAction>(parsed(R"(["","n",{"insert":null},2,true,false,true,["qvql","t"]])")).value(),
            eight);
}

}  // namespace
}  // namespace tabrix::core

namespace tabrix::core {
namespace {

// A report file's audit comes as a list of values: all read, or the first refusal as it stands.
TEST(WritebackAuditEntryForm, ListOfValuesReadInOrderOrRefusedAtTheFirstBadOne) {
  const std::string good = R"({"runId":9,"at":"2024-05-01T08:00:00Z","invokerUserId":3,"authorUserId":4,"operation":"insert","outcome":"ok"})";
  const json::Value first = test::parsed(good);
  json::Value second = first;
  // The copy is changed in place: inserting under a key that is already there replaces its value,
  // so the second entry differs from the first by its run id alone.
  second.if_object()->insert("runId", json::Value(std::uint64_t{10}));
  EXPECT_TRUE(read_writeback_audit_entries({}).value().empty());
  auto both = read_writeback_audit_entries(std::vector<json::Value>{first, second});
  ASSERT_TRUE(both) << both.error().to_string();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].run_id, 9u);
  EXPECT_EQ((*both)[1].run_id, 10u);
  // Two values are bad, each in its own way, to show which is reported. The second lacks its time
  // and is met first, so its error comes back and the plain number after it is not mentioned.
  // Unlike the month file's listing, the good first entry is not returned either.
  const std::vector<json::Value> bad{first, test::parsed(R"({"runId":9})"), test::parsed("1")};
  EXPECT_EQ(read_writeback_audit_entries(bad).error().to_string(), "missing field `at`");
}

}  // namespace
}  // namespace tabrix::core
