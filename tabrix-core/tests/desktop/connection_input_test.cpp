/*
 * Pins the JSON form of a dataset connection by running the same inputs through two readers, one
 * working straight on the text and one on a value parsed beforehand. Accepted input is written
 * back and compared as text, so member order and spelling are fixed too. Refused input must give
 * the same kind of error from both, but its wording can differ by reader.
 */
#include "tabrix-core/desktop/connection_input.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// The API reads the record from a parsed request body.
using test::from_parsed;
using test::from_text;

TEST(ConnectionInputForm, ObjectAndArrayForms) {
  const ConnectionInput input{3, 4, ConnectionKind::OneToMany, {ConnectionField{"Id", "CustomerId"}}};
  const std::string text =
      R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany","fields":[{"fromField":"Id","toField":"CustomerId"}]})";
  EXPECT_EQ(json::write_json_text(input), text);
  EXPECT_EQ(json::read_json_text<ConnectionInput>(text).value(), input);
  EXPECT_EQ(json::read_json_value<ConnectionInput>(json::parse_value(text).value()).value(), input);
  // Both spellings give the canonical text: the array is read by position, while the object may
  // reorder its members, write the kind as a one-key object holding null, and carry an unknown
  // `x`, which is dropped.
  for (const char* in : {R"([3,4,"oneToMany",[["Id","CustomerId"]]])",
                         R"({"fields":[{"toField":"CustomerId","fromField":"Id"}],"kind":{"oneToMany":null},)"
                         R"("x":1,"toDatasetId":4,"fromDatasetId":3})"}) {
    EXPECT_EQ(from_text<ConnectionInput>(in), text) << in;
    EXPECT_EQ(from_parsed<ConnectionInput>(in), text) << in;
  }
  // An empty field list is accepted and written as `[]`, not left out.
  EXPECT_EQ(from_parsed<ConnectionInput>(R"([1,2,"oneToOne",[]])"), R"({"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","fields":[]})");
}

TEST(ConnectionInputForm, Refusals) {
  struct Case {
    const char* in;
    // The position is where the text reader stood when it refused: a missing member shows at the
    // closing brace, column 49 in the first row, but `-3` shows at its own last digit, column 19.
    const char* text_error;
    // A parsed value has no positions. Its array length is known, so five elements are refused as
    // a length, where the text reader stops after four and reports trailing characters at the
    // fifth.
    const char* value_error;
  } cases[] = {
      {R"({"fromDatasetId":3,"kind":"oneToOne","fields":[]})", "missing field `toDatasetId` at line 1 column 49",
       "missing field `toDatasetId`"},
      {R"([3,4,"oneToOne"])", "invalid length 3, expected struct ConnectionInput with 4 elements at line 1 column 16",
       "invalid length 3, expected struct ConnectionInput with 4 elements"},
      {R"([3,4,"oneToOne",[],5])", "trailing characters at line 1 column 20",
       "invalid length 5, expected fewer elements in array"},
      {R"({"fromDatasetId":-3,"toDatasetId":4,"kind":"oneToOne","fields":[]})",
       "invalid value: integer `-3`, expected u64 at line 1 column 19", "invalid value: integer `-3`, expected u64"},
      {R"({"fromDatasetId":3,"toDatasetId":4,"kind":"OneToOne","fields":[]})",
       "unknown variant `OneToOne`, expected `oneToOne` or `oneToMany` at line 1 column 52",
       "unknown variant `OneToOne`, expected `oneToOne` or `oneToMany`"},
      {R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToOne","fields":null})",
       "invalid type: null, expected a sequence at line 1 column 66", "invalid type: null, expected a sequence"},
      {R"("3-4")", "invalid type: string \"3-4\", expected struct ConnectionInput at line 1 column 5",
       "invalid type: string \"3-4\", expected struct ConnectionInput"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_text<ConnectionInput>(c.in), c.text_error) << c.in;
    EXPECT_EQ(from_parsed<ConnectionInput>(c.in), c.value_error) << c.in;
  }
}

}  // namespace
}  // namespace tabrix::core
