// Reading a dataset's saved write actions and their bindings back from the stored schema: the keys
// each requires, the two flags that default to true, and what null means for each key.

#include <gtest/gtest.h>

#include <string>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {
namespace {

using test::parsed;

// Must stay above `kActionHead`, whose initialiser reads it: within one source file such strings
// are initialised in the order they are defined.
const std::string kTarget = R"("target":{"kind":"qvql","text":"t"})";
// Left without its closing brace so that each case can append members and close the object itself.
// The head is 68 characters long, which the expected columns build on: with `,"order":-1` added,
// the number ends at column 79. Any change to the head or to `kTarget` shifts those columns.
const std::string kActionHead = R"({"name":"n","operation":"update",)" + kTarget;

// The in-memory counterpart of `kActionHead` once closed. Only the name and target are set; the
// operation is left at its default, which has to be `Update` for the unchanged cases to match.
WriteAction bare() {
  WriteAction a;
  a.name = "n";
  a.target = WriteTarget(QvqlTarget{"t"});
  return a;
}

// The action `kActionHead` plus `members` reads as `bare()` changed by `change`.
struct ActionCase {
  std::string text;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each gets the
  // action to alter as its argument.
  void (*change)(WriteAction&);
};

TEST(WriteActionRead, StoredValuesAndDefaults) {
  const ActionCase cases[] = {
      {kActionHead + "}", [](WriteAction&) {}},
      {kActionHead + R"(,"enabled":false,"notifyAuthorOnFailure":false})",
       [](WriteAction& a) { a.enabled = a.notify_author_on_failure = false; }},
      // Unknown keys leave both flags at their own default.
      {kActionHead + R"(,"disabled":true,"notify":false})", [](WriteAction&) {}},
      {kActionHead + R"(,"actionId":"any text","order":4294967295})",
       [](WriteAction& a) {
         a.action_id = "any text";
         // The largest value `order` can hold; one more is refused in the cases further down.
         a.order = 4294967295u;
       }},
      {kActionHead + R"(,"keys":["id","id"],"authorOk":false})",
       [](WriteAction& a) {
         // Repeated keys are kept as stored: reading neither merges nor rejects them.
         a.keys = {"id", "id"};
         a.author_ok = false;
       }},
      {kActionHead + R"(,"keys":[],"authorOk":null,"disabledReason":null})", [](WriteAction&) {}},
      {kActionHead + R"(,"createdAt":null,"updatedAt":null})", [](WriteAction&) {}},
      {R"({"name":"n","operation":{"delete":null},)" + kTarget + "}",
       [](WriteAction& a) { a.operation = WriteOperation::Delete; }},
      // The array of the first eight elements keeps the flags as stored there.
      {R"(["a","n","update",2,false,true,false,{"kind":"qvql","text":"t"}])",
       [](WriteAction& a) {
         // Elements are matched by position, so the three booleans in a row are told apart only by
         // order: `enabled`, `dryRun`, then `notifyAuthorOnFailure`. The values false, true, false
         // would expose a swap of either neighbouring pair.
         a.action_id = "a";
         a.order = 2;
         a.enabled = false;
         a.dry_run = true;
         a.notify_author_on_failure = false;
       }},
  };
  for (const ActionCase& c : cases) {
    // Built afresh for each case, so that one case's change cannot leak into the next.
    WriteAction expected = bare();
    c.change(expected);
    auto read = json::read_json_text<WriteAction>(c.text);
    // Stops the test before the result is dereferenced, and prints the reader's own message for
    // the failing text.
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, expected) << c.text;
  }
}

TEST(WriteActionRead, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Numbers fail in two ways. 4294967296 is still read as an integer and is then an invalid value
  // for u32, whereas 18446744073709551616 is one past the u64 limit, gets read as floating point
  // and is refused as an invalid type. An operation given as an object must hold exactly one word
  // with null: `{"update":0}` fails on the 0, and a second word fails at column 38, where the
  // first null ends and a closing brace has to follow.
  const Case cases[] = {
      {R"({"name":"n","operation":"merge",)" + kTarget + "}",
       "unknown variant `merge`, expected one of `update`, `insert`, `delete` at line 1 column 31"},
      {kActionHead + R"(,"order":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 79"},
      {kActionHead + R"(,"notifyAuthorOnFailure":null})", "invalid type: null, expected a boolean at line 1 column 97"},
      {kActionHead + R"(,"dryRun":0})", "invalid type: integer `0`, expected a boolean at line 1 column 79"},
      {R"({"actionId":null,"name":"n","operation":"update",)" + kTarget + "}",
       "invalid type: null, expected a string at line 1 column 16"},
      {R"({"name":"n","operation":"update","target":null})",
       "invalid type: null, expected internally tagged enum WriteTarget at line 1 column 46"},
      {R"({"name":"n","operation":"update","target":{"text":"t"}})", "missing field `kind` at line 1 column 54"},
      {R"(["","n","update"])", "invalid length 7, expected struct WriteAction with 16 elements at line 1 column 17"},
      {R"(["","n","update",0,true,false,true])",
       "invalid length 7, expected struct WriteAction with 16 elements at line 1 column 35"},
      // Of the required keys missing, the first declared is named.
      {R"({"operation":"update"})", "missing field `name` at line 1 column 22"},
      {R"({"name":"n","target":{"kind":"qvql","text":"t"}})", "missing field `operation` at line 1 column 48"},
      {R"({"name":"n","operation":"update"})", "missing field `target` at line 1 column 33"},
      // Null is refused wherever the key has a default of its own.
      {kActionHead + R"(,"enabled":null})", "invalid type: null, expected a boolean at line 1 column 83"},
      {kActionHead + R"(,"dryRun":null})", "invalid type: null, expected a boolean at line 1 column 82"},
      {kActionHead + R"(,"order":null})", "invalid type: null, expected u32 at line 1 column 81"},
      {kActionHead + R"(,"keys":null})", "invalid type: null, expected a sequence at line 1 column 80"},
      {kActionHead + R"(,"bindings":null})", "invalid type: null, expected a sequence at line 1 column 84"},
      {kActionHead + R"(,"authorUserId":null})", "invalid type: null, expected u64 at line 1 column 88"},
      {kActionHead + R"(,"updatedBy":null})", "invalid type: null, expected u64 at line 1 column 85"},
      {kActionHead + R"(,"order":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
      {kActionHead + R"(,"order":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 80"},
      {kActionHead + R"(,"authorUserId":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 104"},
      {R"({"name":"n","operation":"Update",)" + kTarget + "}",
       "unknown variant `Update`, expected one of `update`, `insert`, `delete` at line 1 column 32"},
      {R"({"name":"n","operation":{"update":0},)" + kTarget + "}",
       "invalid type: integer `0`, expected unit at line 1 column 35"},
      {R"({"name":"n","operation":{"update":null,"delete":null},)" + kTarget + "}",
       "expected value at line 1 column 38"},
      {R"({"name":"n","operation":null,)" + kTarget + "}", "expected value at line 1 column 25"},
      {R"({"name":"n","operation":"update","name":"m",)" + kTarget + "}", "duplicate field `name` at line 1 column 39"},
  };
  // Only the error is compared here, so each text in the table has to be one that the reader
  // refuses.
  for (const Case& c : cases) EXPECT_EQ(test::read_error<WriteAction>(c.text), c.error) << c.text;
}

TEST(BindingRead, OptionalKeysAndHeldValues) {
  // The baseline for the cases below: the two required members set and the five optional ones
  // empty. The initialiser goes by position, so a new or moved member of `Binding` has to be
  // reflected here.
  const Binding key{"@id", BindingValueSource::Key, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt};
  // Returns an altered copy and leaves `key` as it is, so cases can be added or reordered without
  // affecting each other.
  auto with = [&](void (*change)(Binding&)) {
    Binding b = key;
    change(b);
    return b;
  };
  using Case = test::ReadCase<Binding>;
  // The second entry is the expected error, or null when the read succeeds and the third entry
  // holds the expected binding. Null in an optional member equals leaving it out, whereas
  // `"patch":false` is kept as a set value. A delimiter such as ` ;| ,` is held with its spaces,
  // neither trimmed nor split.
  const Case cases[] = {
      {R"({"parameter":"@id","source":"key","field":null,"patch":null,"listMode":null,"delimiter":null})", nullptr,
       key},
      {R"({"parameter":"@id","source":"key","patch":false})", nullptr, with([](Binding& b) { b.patch = false; })},
      {R"({"parameter":"@id","source":"key","delimiter":" ;| ,"})", nullptr,
       with([](Binding& b) { b.delimiter = " ;| ,"; })},
      // A null value cannot be told from no value.
      {R"({"parameter":"@id","source":"key","value":null})", nullptr, key},
      {R"(["@id","key"])", nullptr, key},
      {R"({"parameter":"@id","source":{"key":null}})", nullptr, key},
      {R"({"parameter":"@id","source":{"key":0}})", "invalid type: integer `0`, expected unit at line 1 column 36"},
      {R"({"parameter":"@id","source":"Key"})",
       "unknown variant `Key`, expected one of `key`, `new`, `cleared`, `old`, `const`, `user`, `run`, `operation`, "
       "`now`, `recordId` at line 1 column 33"},
      {R"({"parameter":"@id","source":"key","listMode":"Native"})",
       "unknown variant `Native`, expected `native` or `delimited` at line 1 column 53"},
      {R"({"parameter":"@id","source":"key","patch":null,"listMode":{"delimited":null}})", nullptr,
       with([](Binding& b) { b.list_mode = ListMode::Delimited; })},
      {R"({"source":"key"})", "missing field `parameter` at line 1 column 16"},
      {R"({"field":"f"})", "missing field `parameter` at line 1 column 13"},
      {R"(["@id"])", "invalid length 1, expected struct Binding with 7 elements at line 1 column 7"},
      {R"({"parameter":null,"source":"key"})", "invalid type: null, expected a string at line 1 column 17"},
      {R"(["@id","key","f",true,"native"])", nullptr,
       with([](Binding& b) {
         // The five elements end with `listMode`, so `delimiter` and `value` stay empty.
         b.field = "f";
         b.patch = true;
         b.list_mode = ListMode::Native;
       })},
  };
  test::expect_reads<Binding>(cases);

  // Every value but null is held as stored, the empty and false ones included.
  for (const char* value : {"0", R"("")", "false", "[]", "{}", "-1.5"}) {
    // The source is `const` throughout, and only the spliced-in value varies from text to text.
    const std::string text = std::string(R"({"parameter":"@id","source":"const","value":)") + value + "}";
    auto read = json::read_json_text<Binding>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    // The expected side is parsed separately from the bare value. An empty `value` member would
    // not equal it, so treating `0`, `""` or `false` as no value would fail here.
    EXPECT_EQ(read->value, parsed(value)) << text;
  }
}

}  // namespace
}  // namespace tabrix::core
