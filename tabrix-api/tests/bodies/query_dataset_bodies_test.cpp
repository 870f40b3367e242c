// The query-dataset bodies as the routes answer them: the status and the text, with the path of
// the failing member, of each refusal.
#include "query/run_bodies.hpp"

#include "bodies/body_answers.hpp"

namespace tabrix::api::query_dataset_bodies_test {
namespace {

using body_answers::answer;
using body_answers::fits;
using body_answers::parse;

// Expected text when no member is given. Adjacent raw literals join into one string with no gap,
// so the first must end in its comma. `{}` and `[]` both lead here, which means none of the nine
// members is required, and an absent one is still written out as null rather than left off.
constexpr const char* kNoMembers =
    R"({"name":null,"folder":null,"text":null,"resultSet":null,"refresh":null,"storage":null,"columns":null,)"
    R"("selection":null,"replay":null})";

// The column in a refusal is the last character consumed. In `{"storage":"Live"}` the value fills
// columns 12 to 17, so the unknown variant is reported at 17. A variant that is neither text nor
// an object is refused before it is consumed: `{"storage":1}` stops on the digit itself, column
// 12, and is wrapped in `parse` instead of `fits`, although the JSON is well formed.
TEST(QueryDatasetBodies, RefusalsWithTheirStatusAndPath) {
  // `resultSet` is held to 32 bits: 4294967296 is 2^32, one above the largest value, and `1.0`
  // fails on its type even though it is whole. A struct may also come as an array in member order,
  // and the path then carries an index in place of a name: in `args[1][1]` the second index is the
  // kind of the second argument. `[[]]` as a selection gives `columns` but no `rows`, hence length
  // 1. Repeats and order in `queryEditors` are kept.
  const body_answers::BodyCase cases[] = {
      {answer<QueryDatasetBody>, "{}", kNoMembers},
      {answer<QueryDatasetBody>, "[]", kNoMembers},
      {answer<QueryDatasetBody>, R"({"storage":{"live":null}})",
       R"({"name":null,"folder":null,"text":null,"resultSet":null,"refresh":null,"storage":"live","columns":null,)"
       R"("selection":null,"replay":null})"},
      {answer<QueryDatasetBody>, R"({"storage":"Live"})",
       fits("storage: unknown variant `Live`, expected one of `copy`, `live`, `selection` at line 1 column 17")},
      {answer<QueryDatasetBody>, R"({"storage":1})", parse("storage: expected value at line 1 column 12")},
      {answer<QueryDatasetBody>, R"({"resultSet":-1})", fits("resultSet: invalid value: integer `-1`, expected u32 at line 1 column 15")},
      {answer<QueryDatasetBody>, R"({"resultSet":4294967296})",
       fits("resultSet: invalid value: integer `4294967296`, expected u32 at line 1 column 23")},
      {answer<QueryDatasetBody>, R"({"resultSet":1.0})",
       fits("resultSet: invalid type: floating point `1.0`, expected u32 at line 1 column 16")},
      {answer<QueryDatasetBody>, R"({"selection":{"columns":[],"rows":null}})",
       fits("selection.rows: invalid type: null, expected a sequence at line 1 column 38")},
      {answer<QueryDatasetBody>, R"({"selection":{"columns":[],"rows":[[1],null]}})",
       fits("selection.rows[1]: invalid type: null, expected a sequence at line 1 column 43")},
      {answer<QueryDatasetBody>, R"({"selection":[[]]})",
       fits("selection: invalid length 1, expected struct SelectionBody with 2 elements at line 1 column 17")},
      {answer<QueryDatasetBody>, R"({"selection":{"rows":[]}})", fits("selection: missing field `columns` at line 1 column 24")},
      {answer<QueryDatasetBody>, R"({"replay":{"args":[]}})", fits("replay: missing field `replayQueryId` at line 1 column 21")},
      {answer<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":[["a"],{"name":"b","kind":null}]}})",
       parse("replay.args[1].kind: expected value at line 1 column 63")},
      {answer<QueryDatasetBody>, R"({"replay":{"replayQueryId":1,"args":[["a"],{"name":"b","value":[1,}]}})",
       parse("replay.args[1].value: expected value at line 1 column 67")},
      {answer<ReplayRequest>, R"({"replayQueryId":1,"args":[["a"],["b","Fixed"]]})",
       fits("args[1][1]: unknown variant `Fixed`, expected `fixed` or `input` at line 1 column 45")},
      {answer<ReplayRequest>, "[]", fits("invalid length 0, expected struct ReplayRequest with 2 elements at line 1 column 2")},
      {answer<ReplayArgRequest>, "[]", fits("invalid length 0, expected struct ReplayArgRequest with 3 elements at line 1 column 2")},
      {answer<QueryEditorsBody>, R"({"queryEditors":[3,3,1]})", R"({"queryEditors":[3,3,1]})"},
      {answer<QueryEditorsBody>, R"([[]])", R"({"queryEditors":[]})"},
      {answer<QueryEditorsBody>, "[]", fits("invalid length 0, expected struct QueryEditorsBody with 1 element at line 1 column 2")},
      {answer<QueryEditorsBody>, "{}", fits("missing field `queryEditors` at line 1 column 2")},
      {answer<QueryEditorsBody>, R"({"queryEditors":[1,-7]})",
       fits("queryEditors[1]: invalid value: integer `-7`, expected u64 at line 1 column 21")},
      {answer<QueryEditorsBody>, R"({"queryEditors":null})",
       fits("queryEditors: invalid type: null, expected a sequence at line 1 column 20")},
      {answer<QueryEditorsBody>, R"("x")", fits("invalid type: string \"x\", expected struct QueryEditorsBody at line 1 column 3")},
  };
  // The function pointer in a row fixes the body type, which is why one table can mix four request
  // types.
  body_answers::expect_answers(cases);
}

}  // namespace
}  // namespace tabrix::api::query_dataset_bodies_test
