/*
 * Pins down the JSON forms of two records of the desktop library: the list entries, which are
 * written, and the import target, which is read. Entries are compared with their whole expected
 * text, while targets are read into a value and compared with one built in C++, or refused with an
 * exact message. Both the accepted and the refused targets first pass through parsed(), so the
 * reader works on a parsed value; the repeated-key cases go through read_json_text instead, since
 * there the second key is still visible and the error can carry a position.
 */
#include "qvr-connect/desktop/library_records.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using import_target::Existing;
using import_target::New;

using test::parsed;

// Folds success and failure into one string, so that a table row needs a single comparison. A text
// that is accepted against expectation shows up as "ok" beside the message that was wanted.
std::string import_target_error(std::string_view text) {
  auto r = json::read_json_value<ImportTarget>(parsed(text));
  return r ? "ok" : r.error().to_string();
}

TEST(LibraryList, EveryMemberOfEveryEntry) {
  const std::vector<LibraryListEntry> entries = {
      {3, "Sales", "D:\\Libraries\\Sales", true, false, true},
      {0, "", "\\\\server\\share\\Gone", false, true, false},
  };
  // The comparison covers member order and spelling as well as values. The second entry shows that
  // an id of 0 and an empty name are written out, not dropped. Its folder begins with two
  // backslashes in memory, which JSON escaping turns into four.
  EXPECT_EQ(json::write_json_text(entries),
            R"([{"workspaceId":3,"workspaceName":"Sales","folder":"D:\\Libraries\\Sales","mounted":true,)"
            R"("shared":false,"exists":true},{"workspaceId":0,"workspaceName":"","folder":"\\\\server\\share\\Gone",)"
            R"("mounted":false,"shared":true,"exists":false}])");
  EXPECT_EQ(json::write_json_text(std::vector<LibraryListEntry>{}), "[]");
}

TEST(ImportTarget, ReadsEitherVariantWithTheTagAnywhere) {
  // A target that gives just its dataset id gets ReplaceRule and false for the rest, so the first
  // four rows share this value.
  const ImportTarget existing_7 = Existing{7, ReplaceRule{}, false};
  struct Case {
    const char* json;
    ImportTarget expected;
  };
  // In the array form the tag comes first and the members follow by position. The third row nests
  // a "kind" inside an unknown member and another inside "reload"; neither may be taken for the
  // target's own tag.
  const Case cases[] = {
      {R"({"kind":"existing","datasetId":7})", existing_7},
      {R"({"datasetId":7,"kind":"existing"})", existing_7},
      {R"({"datasetId":7,"other":[{"kind":"new"}],"kind":"existing","reload":{"kind":"replace"}})", existing_7},
      {R"(["existing",7])", existing_7},
      {R"({"kind":"existing","datasetId":7,"reload":{"kind":"snapshot"},"columnsOnly":true})",
       Existing{7, SnapshotOptions{}, true}},
      {R"(["existing",7,{"kind":"snapshot"},true])", Existing{7, SnapshotOptions{}, true}},
      {R"({"name":"Sales 2024","kind":"new"})", New{"Sales 2024", false}},
      {R"(["new","Sales",true])", New{"Sales", true}},
  };
  for (const Case& c : cases) {
    auto r = json::read_json_value<ImportTarget>(parsed(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(ImportTarget, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // An absent member and a null one differ: "reload" and "columnsOnly" may be left out, but null
  // is refused for both. Array lengths leave out the tag, so ["new"] has length 0 and
  // ["new","a",false,1] has length 3.
  const Case cases[] = {
      {R"({"kind":"Existing","datasetId":7})", "unknown variant `Existing`, expected `new` or `existing`"},
      {R"({"kind":0,"name":"a"})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":null,"name":"a"})", "invalid type: null, expected variant identifier"},
      {R"({"name":"a"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"new"})", "missing field `name`"},
      {R"({"kind":"existing","datasetId":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"existing","datasetId":7.5})", "invalid type: floating point `7.5`, expected u64"},
      {R"({"kind":"existing","datasetId":7,"reload":null})", "invalid type: null, expected internally tagged enum ReloadRule"},
      {R"({"kind":"new","name":"a","columnsOnly":null})", "invalid type: null, expected a boolean"},
      {R"(["new"])", "invalid length 0, expected struct variant ImportTarget::New with 2 elements"},
      {R"(["existing"])", "invalid length 0, expected struct variant ImportTarget::Existing with 3 elements"},
      {R"(["new","a",false,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("new")", "invalid type: string \"new\", expected internally tagged enum ImportTarget"},
      {"null", "invalid type: null, expected internally tagged enum ImportTarget"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_target_error(c.json), c.error) << c.json;

  // Repeats can only be seen in text: a parsed value holds each key once.
  struct TextCase {
    const char* text;
    const char* error;
  };
  // The two repeats are reported at different places. Column 31 is the closing quote of the second
  // "kind" key, while column 36 is the closing brace of the whole object, after the second "name"
  // has been passed.
  const TextCase text_cases[] = {
      {R"({"kind":"new","name":"a","kind":"new"})", "duplicate field `kind` at line 1 column 31"},
      {R"({"kind":"new","name":"a","name":"b"})", "duplicate field `name` at line 1 column 36"},
  };
  for (const TextCase& c : text_cases) {
    auto r = json::read_json_text<ImportTarget>(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core
