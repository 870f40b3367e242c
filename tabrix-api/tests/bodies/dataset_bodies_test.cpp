// The dataset copy, dataset folder and row-count bodies: what each reads as, and the refusals with
// their status and the path of the failing member.
#include "bodies/dataset_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::dataset_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// Both bodies hold a single member but treat null differently. A copy's name must be a string,
// while a folder may be null, which is kept apart from the empty string. The folder member must
// still be present: {} and a body with just folderId are refused as missing it, so a misspelt
// member cannot pass for null.
TEST(DatasetBodies, CopyAndFolderBodies) {
  // Unknown members are skipped whole, nested values included, as the from object in the first row
  // shows. Text is kept exactly as sent, so " Q.1 " keeps its outer spaces. In [null,null] the
  // first null fills the folder and the second, starting at column 7, is surplus, which makes the
  // answer a 400 and not a 422.
  const body_answers::BodyCase cases[] = {
      {answer<DatasetCopyBody>, R"({"name":"Sales 2","from":{"x":[1]}})", R"({"name":"Sales 2"})"},
      {answer<DatasetCopyBody>, R"(["Sales 2"])", R"({"name":"Sales 2"})"},
      {answer<DatasetCopyBody>, "{}", fits("missing field `name` at line 1 column 2")},
      {answer<DatasetCopyBody>, "[]", fits("invalid length 0, expected struct CopyBody with 1 element at line 1 column 2")},
      {answer<DatasetCopyBody>, R"({"name":null})", fits("name: invalid type: null, expected a string at line 1 column 12")},
      {answer<DatasetCopyBody>, R"({"name":3})", fits("name: invalid type: integer `3`, expected a string at line 1 column 9")},
      {answer<DatasetCopyBody>, R"({"name":"a","name":"a"})", fits("duplicate field `name` at line 1 column 18")},
      {answer<DatasetCopyBody>, R"(null)", fits("invalid type: null, expected struct CopyBody at line 1 column 4")},
      {answer<DatasetFolderBody>, "{}", fits("missing field `folder` at line 1 column 2")},
      {answer<DatasetFolderBody>, R"({"folderId":1})", fits("missing field `folder` at line 1 column 14")},
      {answer<DatasetFolderBody>, "[]", fits("invalid length 0, expected struct FolderBody with 1 element at line 1 column 2")},
      {answer<DatasetFolderBody>, R"({"folder":null})", R"({"folder":null})"},
      {answer<DatasetFolderBody>, "[null]", R"({"folder":null})"},
      {answer<DatasetFolderBody>, R"({"folder":""})", R"({"folder":""})"},
      {answer<DatasetFolderBody>, R"([" Q.1 "])", R"({"folder":" Q.1 "})"},
      {answer<DatasetFolderBody>, R"({"folder":false})",
       fits("folder: invalid type: boolean `false`, expected a string at line 1 column 15")},
      {answer<DatasetFolderBody>, R"([null,null])", parse("trailing characters at line 1 column 7")},
      {answer<DatasetFolderBody>, R"("x")", fits("invalid type: string \"x\", expected struct FolderBody at line 1 column 3")},
  };
  body_answers::expect_answers(cases);
}

// Field names and rule are required, and startingAccess becomes an empty map when left out, though
// null in its place is refused. A member of the body written twice is refused, as with rule,
// whereas a key repeated inside a map is accepted and its later value wins.
TEST(DatasetBodies, RowCountBody) {
  // The length in an array refusal is the position of the first required element that is absent,
  // not the number of elements sent. [["r"]] holds one element, but startingAccess at position 1
  // has a default, so the refusal falls on rule at position 2 and reads "invalid length 2", the
  // same as for [["r"],{}]. An access value may be a name or an object such as {"allValues":null},
  // and both are written back as the name. An unknown name gives 422 at its closing quote, column
  // 44; null or a number gives 400 at its first character, column 40.
  const body_answers::BodyCase cases[] = {
      {answer<RowCountBody>, R"({"fieldNames":["region"],"rule":{"region":["N"]}})",
       R"({"fieldNames":["region"],"startingAccess":{},"rule":{"region":["N"]}})"},
      // Maps come out in byte order; a field named twice keeps its later value; lists keep repeats.
      {answer<RowCountBody>,
       R"({"rule":{"r":["a"],"B":[],"r":["b","b"],"":["x"]},"startingAccess":{"r":{"allValues":null},"B":"noAccess"},)"
       R"("fieldNames":["r","r"]})",
       R"({"fieldNames":["r","r"],"startingAccess":{"B":"noAccess","r":"allValues"},"rule":{"":["x"],"B":[],"r":["b","b"]}})"},
      {answer<RowCountBody>, R"([["r"],{"r":"noAccess"},{"r":[]}])",
       R"({"fieldNames":["r"],"startingAccess":{"r":"noAccess"},"rule":{"r":[]}})"},
      {answer<RowCountBody>, R"({"fieldNames":[]})", fits("missing field `rule` at line 1 column 17")},
      {answer<RowCountBody>, R"({"startingAccess":{}})", fits("missing field `fieldNames` at line 1 column 21")},
      {answer<RowCountBody>, "[]", fits("invalid length 0, expected struct RowCountBody with 3 elements at line 1 column 2")},
      {answer<RowCountBody>, R"([["r"]])", fits("invalid length 2, expected struct RowCountBody with 3 elements at line 1 column 7")},
      {answer<RowCountBody>, R"([["r"],{}])", fits("invalid length 2, expected struct RowCountBody with 3 elements at line 1 column 10")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":null,"rule":{}})",
       fits("startingAccess: invalid type: null, expected a map at line 1 column 38")},
      {answer<RowCountBody>, R"({"fieldNames":[],"rule":null})", fits("rule: invalid type: null, expected a map at line 1 column 28")},
      {answer<RowCountBody>, R"({"fieldNames":"r","rule":{}})",
       fits("fieldNames: invalid type: string \"r\", expected a sequence at line 1 column 17")},
      {answer<RowCountBody>, R"({"fieldNames":["r",1],"rule":{}})",
       fits("fieldNames[1]: invalid type: integer `1`, expected a string at line 1 column 20")},
      {answer<RowCountBody>, R"({"fieldNames":[],"rule":{"region":["a","b",null]}})",
       fits("rule.region[2]: invalid type: null, expected a string at line 1 column 47")},
      {answer<RowCountBody>, R"({"fieldNames":[],"rule":{"region":"a"}})",
       fits("rule.region: invalid type: string \"a\", expected a sequence at line 1 column 37")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"r":"all"},"rule":{}})",
       fits("startingAccess.r: unknown variant `all`, expected `noAccess` or `allValues` at line 1 column 44")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"r":null},"rule":{}})",
       parse("startingAccess.r: expected value at line 1 column 40")},
      {answer<RowCountBody>, R"({"fieldNames":[],"startingAccess":{"r":1},"rule":{}})",
       parse("startingAccess.r: expected value at line 1 column 40")},
      {answer<RowCountBody>, R"({"fieldNames":[],"rule":{},"rule":{}})", fits("duplicate field `rule` at line 1 column 33")},
      {answer<RowCountBody>, R"([[],{},{},[]])", parse("trailing characters at line 1 column 11")},
      {answer<RowCountBody>, R"(true)", fits("invalid type: boolean `true`, expected struct RowCountBody at line 1 column 4")},
  };
  // Paths in these answers join map keys with dots and list positions with brackets:
  // rule.region[2] is the third entry of the list under region.
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::dataset_bodies_test
