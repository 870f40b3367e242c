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

const std::string kTarget = R"("target":{"kind":"qvql","text":"t"})";
const std::string kActionHead = R"({"name":"n","operation":"update",)" + kTarget;

WriteAction bare() {
  WriteAction a;
  a.name = "n";
  a.target = WriteTarget(QvqlTarget{"t"});
  return a;
}

// The action `kActionHead` plus `members` reads as `bare()` changed by `change`.
struct ActionCase {
  std::string text;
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
         a.order = 4294967295u;
       }},
      {kActionHead + R"(,"keys":["id","id"],"authorOk":false})",
       [](WriteAction& a) {
         a.keys = {"id", "id"};
         a.author_ok = false;
       }},
      {kActionHead + R"(,"keys":[],"authorOk":null,"disabledReason":null})", [](WriteAction&) {}},
      // The array of the first eight elements keeps the flags as stored there.
      {R"(["a","n","update",2,false,true,false,{"kind":"qvql","text":"t"}])",
       [](WriteAction& a) {
         a.action_id = "a";
         a.order = 2;
         a.enabled = false;
         a.dry_run = true;
         a.notify_author_on_failure = false;
       }},
  };
  for (const ActionCase& c : cases) {
    WriteAction expected = bare();
    c.change(expected);
    auto read = json::read_json_text<WriteAction>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, expected) << c.text;
  }
}

TEST(WriteActionRead, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(test::read_error<WriteAction>(c.text), c.error) << c.text;
}

TEST(BindingRead, OptionalKeysAndHeldValues) {
  const Binding key{"@id", BindingValueSource::Key, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, std::nullopt};
  auto with = [&](void (*change)(Binding&)) {
    Binding b = key;
    change(b);
    return b;
  };
  using Case = test::ReadCase<Binding>;
  const Case cases[] = {
      {R"({"parameter":"@id","source":"key","field":null,"patch":null,"listMode":null,"delimiter":null})", nullptr,
       key},
      {R"({"parameter":"@id","source":"key","patch":false})", nullptr, with([](Binding& b) { b.patch = false; })},
      {R"({"parameter":"@id","source":"key","delimiter":" ;| ,"})", nullptr,
       with([](Binding& b) { b.delimiter = " ;| ,"; })},
      {R"(["@id","key","f",true,"native"])", nullptr,
       with([](Binding& b) {
         b.field = "f";
         b.patch = true;
         b.list_mode = ListMode::Native;
       })},
  };
  test::expect_reads<Binding>(cases);

  // Every value but null is held as stored, the empty and false ones included.
  for (const char* value : {"0", R"("")", "false", "[]", "{}", "-1.5"}) {
    const std::string text = std::string(R"({"parameter":"@id","source":"const","value":)") + value + "}";
    auto read = json::read_json_text<Binding>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(read->value, parsed(value)) << text;
  }
}

}  // namespace
}  // namespace tabrix::core
