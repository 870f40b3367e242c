// The summary-calculation, saved-query and connection bodies: what each reads as, and the
// refusals with their status and the path of the failing member.
#include "bodies/catalog_bodies.hpp"

#include "bodies/body_answers.hpp"
#include "tabrix-core/desktop/connection_input.hpp"

namespace tabrix::api::catalog_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;
using Calc = engine::SummaryCalcInput;
using SavedQuery = engine::SavedQueryEdit;

// What a body with just the three required members writes back. The object case and the array case
// share it, which shows that both forms fill the other four members with the same defaults.
constexpr const char* kCalcDefaults =
    R"({"name":"n","formula":"f","primaryDatasetId":12,"datasetIds":[],"format":"","higherIsBetter":true,"description":""})";

// Name, formula and primaryDatasetId are required, and the other four members may be left out.
// Leaving a member out is not the same as sending null: higherIsBetter defaults to true when
// absent but is refused when null. With several members missing, the first in declared order is
// named, so {} reports name and a body with a name reports formula.
TEST(CatalogBodies, SummaryCalcInput) {
  // Columns count from 1 and point at the last character read when the refusal arose. In the
  // quoted "12" case the value fills columns 46 to 49, so the answer says 49; in the [1,-2] case
  // the -2 ends at column 66. Changing the length of a body moves the column its row expects.
  const body_answers::BodyCase cases[] = {
      {answer<Calc>, R"({"name":"n","formula":"f","primaryDatasetId":12})", kCalcDefaults},
      {answer<Calc>, R"(["n","f",12])", kCalcDefaults},
      {answer<Calc>, R"(["n","f"])", fits("invalid length 2, expected struct SummaryCalcInput with 7 elements at line 1 column 9")},
      {answer<Calc>, R"({"name":"n"})", fits("missing field `formula` at line 1 column 12")},
      {answer<Calc>, R"({})", fits("missing field `name` at line 1 column 2")},
      {answer<Calc>, R"({"name":"n","formula":"f","primaryDatasetId":"12"})",
       fits("primaryDatasetId: invalid type: string \"12\", expected u64 at line 1 column 49")},
      {answer<Calc>, R"({"name":"n","formula":"f","primaryDatasetId":12,"higherIsBetter":false,"datasetIds":[3,4]})",
       R"({"name":"n","formula":"f","primaryDatasetId":12,"datasetIds":[3,4],"format":"","higherIsBetter":false,"description":""})"},
      {answer<Calc>, R"({"name":"n","formula":"f","primaryDatasetId":12,"higherIsBetter":null})",
       fits("higherIsBetter: invalid type: unit value, expected a boolean at line 1 column 69")},
      {answer<Calc>, R"({"name":"n","formula":"f","primaryDatasetId":12,"datasetIds":[1,-2]})",
       fits("datasetIds[1]: invalid value: integer `-2`, expected u64 at line 1 column 66")},
      {answer<Calc>, R"(["n","f",12,[5],"0.0",false,"d"])",
       R"({"name":"n","formula":"f","primaryDatasetId":12,"datasetIds":[5],"format":"0.0","higherIsBetter":false,"description":"d"})"},
      {answer<Calc>, R"(7)", fits("invalid type: integer `7`, expected struct SummaryCalcInput at line 1 column 1")},
  };
  // The helper checks with EXPECT, so a failing row does not hide the rows after it, and each
  // failure prints the body that caused it.
  body_answers::expect_answers(cases);
}

// Name alone is required; the folder falls back to mine, the text to empty and the version to 0.
// The refusals name SavedQueryInput although the C++ type is SavedQueryEdit, so renaming the type
// must leave the message text as it is.
TEST(CatalogBodies, SavedQueryInput) {
  // The repeated folder is refused at column 36, the end of its second key, before the second
  // value is read. A version written as 1e21 counts as floating point and is echoed in full
  // digits.
  const body_answers::BodyCase cases[] = {
      {answer<SavedQuery>, R"({"name":"q"})", R"({"name":"q","folder":"mine","text":"","editedFromVersion":0})"},
      {answer<SavedQuery>, R"(["q","shared","SELECT 1",4])",
       R"({"name":"q","folder":"shared","text":"SELECT 1","editedFromVersion":4})"},
      {answer<SavedQuery>, R"([])", fits("invalid length 0, expected struct SavedQueryInput with 4 elements at line 1 column 2")},
      {answer<SavedQuery>, R"({"name":"q","folder":"archive"})",
       fits("folder: unknown variant `archive`, expected `mine` or `shared` at line 1 column 30")},
      {answer<SavedQuery>, R"({"name":"q","folder":"mine","folder":"shared"})",
       fits("duplicate field `folder` at line 1 column 36")},
      {answer<SavedQuery>, R"({"text":"x"})", fits("missing field `name` at line 1 column 12")},
      {answer<SavedQuery>, R"({"name":null})", fits("name: invalid type: unit value, expected a string at line 1 column 12")},
      {answer<SavedQuery>, R"({"name":"q","editedFromVersion":1e21})",
       fits("editedFromVersion: invalid type: floating point `1000000000000000000000.0`, expected u64 at line 1 "
            "column 36")},
      {answer<SavedQuery>, R"("q")", fits("invalid type: string \"q\", expected struct SavedQueryInput at line 1 column 3")},
  };
  body_answers::expect_answers(cases);
}

// All four elements are needed in the array form. Too few is a misfit answered with 422, while a
// fifth element is answered with 400 as trailing text, at column 20 where that element starts.
TEST(CatalogBodies, ConnectionInputFromTheBody) {
  using core::ConnectionInput;
  // The path in a refusal follows the form of the body: an object names the member, as in
  // fromDatasetId, and an array gives the position counted from 0, as in [1]. A number with a
  // fraction or exponent is refused even when its value is whole: 4.5e1 equals 45 but is still a
  // floating point.
  const body_answers::BodyCase cases[] = {
      {answer<ConnectionInput>, R"([3,4,"oneToMany",[{"fromField":"Id","toField":"CustomerId"}]])",
       R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany","fields":[{"fromField":"Id","toField":"CustomerId"}]})"},
      {answer<ConnectionInput>, R"([3,4,"oneToOne"])",
       fits("invalid length 3, expected struct ConnectionInput with 4 elements at line 1 column 16")},
      {answer<ConnectionInput>, R"([3,4,"oneToOne",[],5])", parse("trailing characters at line 1 column 20")},
      {answer<ConnectionInput>, R"("c")", fits("invalid type: string \"c\", expected struct ConnectionInput at line 1 column 3")},
      {answer<ConnectionInput>, R"({"fromDatasetId":-1,"toDatasetId":4,"kind":"oneToOne","fields":[]})",
       fits("fromDatasetId: invalid value: integer `-1`, expected u64 at line 1 column 19")},
      {answer<ConnectionInput>, R"([3,null,"oneToOne",[]])", fits("[1]: invalid type: unit value, expected u64 at line 1 column 7")},
      {answer<ConnectionInput>, R"([3,4.5e1,"oneToOne",[]])",
       fits("[1]: invalid type: floating point `45.0`, expected u64 at line 1 column 8")},
  };
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::catalog_bodies_test
