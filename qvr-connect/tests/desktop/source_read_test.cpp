// The arguments of a source read and of an import run, read from the parsed values the web view
// sends: both outer forms, what an absent member or a missing element gives, and the refusals.
#include <gtest/gtest.h>

#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::parsed;

// Must describe the same connection as connection() below, because the tests compare what is read
// from this text with what that function builds.
constexpr std::string_view kConnectionText = R"({"sourceType":"postgresql","host":"db"})";

// Sets the two members that kConnectionText names and leaves the others at their defaults, so an
// equal result also proves that absent members were read as defaults.
ConnectionSpec connection() {
  ConnectionSpec c;
  c.source_type = SourceType::PostgreSql;
  c.host = "db";
  return c;
}

// `text` with each "C" replaced by the connection's JSON.
std::string with_connection(std::string_view text) {
  std::string out;
  // The replacement knows nothing of JSON: a capital C inside a key or a string would be replaced
  // as well, so a test text must not use that letter for anything else.
  for (char ch : text) {
    if (ch == 'C')
      out += kConnectionText;
    else
      out += ch;
  }
  return out;
}

// Takes the record type as a template argument, which also gives each record a plain function with
// the same signature; the table of nested records below stores these as pointers.
template <class T>
std::string source_read_error(std::string_view text) {
  auto r = json::read_json_value<T>(parsed(with_connection(text)));
  return r ? "read" : r.error().to_string();
}

TEST(QueryReadArgument, ObjectAndArrayFormsReadTheSame) {
  // The limits are empty here, and the texts reach that in three ways: the member is absent, it is
  // null, or the array stops after two elements. An empty query may be {} or [], and the unknown
  // "x" is skipped.
  const QueryRead bare{connection(), Query{}, std::nullopt};
  for (const char* text : {R"({"connection":C,"query":{}})", R"({"query":[],"x":1,"connection":C,"limits":null})",
                           "[C,{}]", "[C,{},null]"}) {
    auto r = read_query_read(parsed(with_connection(text)));
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, bare) << text;
  }
  // The forms can be mixed: an outer array holds an object for the query and an array for the
  // limits.
  auto limited = read_query_read(parsed(with_connection(R"([C,{"columns":["a"]},[0,0,0]])")));
  ASSERT_TRUE(limited) << limited.error().to_string();
  EXPECT_EQ(limited->limits, (Limits{0, 0, 0}));  // reading does not judge the limits
  EXPECT_EQ(limited->query.columns, std::vector<std::string>{"a"});

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"query":{}})", "missing field `connection`"},
      {R"({"connection":C})", "missing field `query`"},
      {"[C]", "invalid length 1, expected struct QueryRead with 3 elements"},
      {"[C,{},null,1]", "invalid length 4, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct QueryRead with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct QueryRead"},
      {R"({"connection":[],"query":{}})", "invalid type: sequence, expected struct ConnectionSpec"},
      {R"({"connection":{},"query":{}})", "missing field `sourceType`"},
      {R"({"connection":C,"query":{},"limits":7})", "invalid type: integer `7`, expected struct Limits"},
  };
  // The two length errors differ in meaning. "[C]" stops before the required query, so the message
  // names the record and its 3 elements; "[C,{},null,1]" has one element too many and gets the
  // general message with its full length, 4. The connection, unlike the query, has no array form:
  // [] is refused there as a sequence.
  for (const Case& c : cases) EXPECT_EQ(source_read_error<QueryRead>(c.text), c.error) << c.text;
}

TEST(ImportJobArgument, RequiredMembersInOrderAndOptionalOnesNone) {
  // The target is in its array form within an object, and the null binding reads the same as the
  // absent limits: both end up empty.
  auto job = read_import_job(parsed(with_connection(R"({"connection":C,"tenant":4,"query":{},"target":["existing",7],"binding":null})")));
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(*job, (ImportJob{connection(), 4, Query{}, import_target::Existing{7, {}, false}, std::nullopt, std::nullopt}));
  // Four elements are enough, because binding and limits come last and may be missing.
  // "columnsOnly" is absent from the target and becomes false.
  auto short_array = read_import_job(parsed(with_connection(R"([C,4,{},{"kind":"new","name":"Sales"}])")));
  ASSERT_TRUE(short_array) << short_array.error().to_string();
  EXPECT_EQ(short_array->target, (ImportTarget{import_target::New{"Sales", false}}));
  // All six elements are present here. The binding is an array of its two required elements, and
  // the limits are an object inside the outer array.
  auto bound = read_import_job(parsed(with_connection(R"([C,4,{},["new","S"],["kept","local"],{"maxRows":1,"maxBytes":2,"timeoutSecs":3}])")));
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_TRUE(bound->binding);
  EXPECT_EQ(bound->binding->mode, BindingMode::Kept);
  EXPECT_EQ(bound->limits, (Limits{1, 2, 3}));

  // The first row lacks both the tenant and the target, and the error names the tenant, which
  // comes first in the record's order. A tenant of 1.0 is refused although it is a whole number,
  // since the value was parsed as floating point. "[C,1,{}]" fails at length 3 because the fourth
  // element, the target, is required; the 6 in its message counts the optional elements too.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"connection":C,"query":{}})", "missing field `tenant`"},
      {R"({"tenant":1,"query":{},"target":["new","S"]})", "missing field `connection`"},
      {R"({"connection":C,"tenant":1,"query":{}})", "missing field `target`"},
      {R"({"connection":C,"tenant":-1,"query":{},"target":["new","S"]})", "invalid value: integer `-1`, expected u64"},
      {R"({"connection":C,"tenant":1.0,"query":{},"target":["new","S"]})", "invalid type: floating point `1.0`, expected u64"},
      {"[C,1,{}]", "invalid length 3, expected struct ImportJob with 6 elements"},
      {R"([C,1,{},["new","S"],null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"([C,1,{},[]])", "missing field `kind`"},
      {R"([C,1,{},["new","S"],{"mode":"kept","home":"local","reload":null}])",
       "invalid type: null, expected internally tagged enum ReloadRule"},
  };
  for (const Case& c : cases) EXPECT_EQ(source_read_error<ImportJob>(c.text), c.error) << c.text;
}

TEST(LimitsArgument, ThreeRequiredCounts) {
  // Two layers are checked at once: value() throws if the reading was refused, and the optional
  // inside it is empty because null means that no limits were given.
  EXPECT_EQ(read_limits(parsed("null")).value(), std::nullopt);
  // Members are matched by name, so their order in the text does not matter and the unknown
  // "other" is passed over; the array on the next line relies on position alone.
  EXPECT_EQ(read_limits(parsed(R"({"timeoutSecs":3,"maxRows":1,"other":[],"maxBytes":2})")).value(), (Limits{1, 2, 3}));
  EXPECT_EQ(read_limits(parsed("[1,2,3]")).value(), (Limits{1, 2, 3}));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"maxRows":1,"maxBytes":2})", "missing field `timeoutSecs`"},
      {"[1,2]", "invalid length 2, expected struct Limits with 3 elements"},
      {"[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {R"({"maxRows":"5","maxBytes":2,"timeoutSecs":3})", "invalid type: string \"5\", expected u64"},
      {"3", "invalid type: integer `3`, expected struct Limits"},
      {"true", "invalid type: boolean `true`, expected struct Limits"},
  };
  // No conversion takes place on the way in: the string "5" is refused as a row count although its
  // digits would make a valid one.
  for (const Case& c : cases) {
    auto r = read_limits(parsed(c.text));
    EXPECT_EQ(r ? "read" : r.error().to_string(), c.error) << c.text;
  }
}

// The records nested in the arguments, read from parsed values as the arguments' readers read them.
TEST(SourceReadNestedRecords, ArrayFormsAndNulls) {
  // Null is accepted for the first two elements, and the elements after the third may be missing.
  // That leniency does not extend to the columns: {"columns":null} is refused in the table below.
  auto query = json::read_json_value<Query>(parsed(R"([null,null,["a"]])"));
  ASSERT_TRUE(query) << query.error().to_string();
  EXPECT_EQ(*query, (Query{{}, {}, {"a"}, {}, {}, {}}));
  // An empty array is a complete QueryText with all its defaults, yet an element that is present
  // must still have the right type, as the "[0,null]" row shows.
  EXPECT_EQ(json::read_json_value<QueryText>(parsed("[]")).value(), QueryText{});
  // Two elements are the least a TextParameter can have; with "p" alone it is refused at length 1.
  // The four missing elements take the defaults spelled out in the comparison.
  auto parameter = json::read_json_value<TextParameter>(parsed(R"(["p","int"])"));
  ASSERT_TRUE(parameter) << parameter.error().to_string();
  EXPECT_EQ(*parameter, (TextParameter{"p", ValueType::Int, false, {}, false, {}}));
  // The first value() unwraps the reading and the second value is the record's own member, which a
  // JSON null leaves empty.
  EXPECT_EQ(json::read_json_value<InputValue>(parsed(R"({"kind":"fixed","value":null})")).value().value, std::nullopt);
  // An object's type may be a bare string or a map with that string as its single key and null as
  // the value. Both must give equal records, while {"table":1} is refused because the variant
  // carries no data.
  EXPECT_EQ(json::read_json_value<ObjectRef>(parsed(R"(["dbo.Sales","table"])")).value(),
            json::read_json_value<ObjectRef>(parsed(R"({"name":"dbo.Sales","type":{"table":null}})")).value());
  auto binding = json::read_json_value<DatasetBinding>(parsed(R"(["readThrough","web"])"));
  ASSERT_TRUE(binding) << binding.error().to_string();
  // Filled in member by member, since the array form has 12 elements and just the first two are
  // given. Equality then requires the other ten to be at their defaults.
  DatasetBinding expected;
  expected.mode = BindingMode::ReadThrough;
  expected.home = BindingHome::Web;
  EXPECT_EQ(*binding, expected);

  struct Case {
    // A pointer to the reader lets one table cover records of different types. The texts pass
    // through with_connection unchanged, as none of them contains a capital C.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  } cases[] = {
      {source_read_error<Query>, R"({"columns":null})", "invalid type: null, expected a sequence"},
      {source_read_error<QueryText>, "[0,null]", "invalid type: null, expected a string"},
      {source_read_error<TextParameter>, R"(["p"])", "invalid length 1, expected struct TextParameter with 6 elements"},
      {source_read_error<InputValue>, "[]", "invalid length 0, expected struct InputValue with 6 elements"},
      {source_read_error<ObjectRef>, R"(["t"])", "invalid length 1, expected struct ObjectRef with 2 elements"},
      {source_read_error<ObjectRef>, R"(["t",{}])", "invalid value: map, expected map with a single key"},
      {source_read_error<ObjectRef>, R"(["t",3])", "invalid type: integer `3`, expected string or map"},
      {source_read_error<ObjectRef>, R"(["t",{"table":1}])", "invalid type: integer `1`, expected unit"},
      {source_read_error<Filter>, R"(["c"])", "invalid length 1, expected struct Filter with 3 elements"},
      {source_read_error<QueryParameter>, "[]", "invalid length 0, expected struct QueryParameter with 4 elements"},
      {source_read_error<PublishedTo>, "[1]", "invalid length 1, expected struct PublishedTo with 3 elements"},
      {source_read_error<DatasetBinding>, R"(["kept"])", "invalid length 1, expected struct DatasetBinding with 12 elements"},
      {source_read_error<DatasetBinding>, R"({"mode":"kept","home":"local","reload":null})",
       "invalid type: null, expected internally tagged enum ReloadRule"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(SourceQueryCases, Limits) {
  // A default-constructed value reads like a parsed null: the call succeeds and gives no limits.
  EXPECT_EQ(read_limits(json::Value()).value(), std::nullopt);
  EXPECT_EQ(read_limits(test::parsed(R"({"maxRows":5,"maxBytes":100,"timeoutSecs":2})")).value(), (Limits{5, 100, 2}));
  EXPECT_EQ(read_limits(test::parsed(R"({"maxRows":1,"maxBytes":2,"timeoutSecs":3,"note":"x"})")).value(),
            (Limits{1, 2, 3}));
  // The first row lacks two members and the error names "maxBytes", the earlier one in the
  // record's order; the second lacks "maxRows" and "timeoutSecs" and names "maxRows".
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"maxRows":5})", "missing field `maxBytes`"},
      {R"({"maxBytes":1})", "missing field `maxRows`"},
      {R"({"maxRows":-1,"maxBytes":1,"timeoutSecs":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxRows":1.5,"maxBytes":1,"timeoutSecs":1})", "invalid type: floating point `1.5`, expected u64"},
      {R"([5,100])", "invalid length 2, expected struct Limits with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct Limits"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(read_limits(test::parsed(text)).error().to_string(), error) << text;
}

}  // namespace
}  // namespace tabrix::core
