/*
 * Checks what can be done with a dataset's source: comparing two of them, describing and naming
 * them, narrowing a query to a reload window, labelling a connection, and storing sources and
 * their summaries as JSON. The tests share no state; where they need a realistic source they start
 * from a fresh copy made by one helper and change a single aspect of it. The storage tests read
 * the same input both directly from text and through a parsed value, and expect one outcome from
 * the two paths, apart from the position that only text can give. The readers run without the
 * record dialect here, so a found null is reported as "null".
 */
#include "tabrix-core/source/binding_source.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::core {
namespace {

// A query source that runs saved text 12 over local connection `c1`. It has no inline statement,
// no query key and no portable copy of the connection, which are the members the tests add to show
// their effect. It is returned by value, so each caller may alter its own copy.
QuerySource saved_text_query() {
  QueryText text;
  text.query_text_id = 12;
  text.name = "Monthly";
  text.statement = "select * from sales";
  text.text_hash = "abc";
  text.parameters = {TextParameter{"@from", ValueType::Date, false, std::nullopt, false, std::nullopt}};
  Query q;
  q.text = text;
  q.columns = {"Region"};
  return QuerySource{LocalConnection{"c1", std::nullopt}, q, std::nullopt};
}

// Two sources are the same when they would draw on the same data, not when every member is equal.
// The comparison ignores details that saving can refresh, but the kind, connection id, columns,
// query key and frozen flag all count.
TEST(SameBindingSource, SetsAsideWhatChangesWithoutChangingTheSource) {
  using Source = std::optional<BindingSource>;
  const QuerySource base = saved_text_query();

  // For saved text the id stands for the content, so a new statement, a new hash, dropped
  // parameters and an added portable copy of the connection do not make another source. The text
  // id, its name and the connection id are left as they were.
  QuerySource stored_again = base;
  stored_again.query.text->statement = "select region from sales";
  stored_again.query.text->text_hash = "def";
  stored_again.query.text->parameters.clear();
  stored_again.connection = LocalConnection{"c1", PortableConnection{"c1", "Sales DB", ConnectionSpec{}}};

  // An inline statement changes the rule: the text no longer rests on the saved record alone, so
  // this pair, whose parameters and stored statement differ, is not the same source.
  QuerySource inline_text = base;
  inline_text.query.text->inline_statement = "select 1";
  QuerySource inline_other_parameters = inline_text;
  inline_other_parameters.query.text->parameters.clear();
  inline_other_parameters.query.text->statement.clear();

  QuerySource other_connection = base;
  other_connection.connection = LocalConnection{"c2", std::nullopt};
  // Differs from the base only in the case of its first letter, `region` against `Region`, and
  // that is enough to make another source.
  QuerySource other_column = base;
  other_column.query.columns = {"region"};
  QuerySource with_key = base;
  with_key.query_key = "k";

  // For a gateway the data source id decides. Allowing public reports changes who may see the data
  // and not where it comes from, so that flag is ignored.
  const QuerySource gateway{GatewayConnection{5, false}, Query{}, "k"};
  QuerySource gateway_public = gateway;
  gateway_public.connection = GatewayConnection{5, true};
  QuerySource other_gateway = gateway;
  other_gateway.connection = GatewayConnection{6, false};

  // The sources are optional because a binding may have none: two absent sources are the same, and
  // an absent one differs from a present one whichever side it is on. The dataset and the replay
  // query share the number 2, yet their kinds keep them apart.
  struct Case {
    const char* name;
    Source a;
    Source b;
    bool same;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and present", std::nullopt, Source(QvqlSource{}), false},
      {"present and absent", Source(QvqlSource{}), std::nullopt, false},
      {"saved text stored again", Source(base), Source(stored_again), true},
      {"inline text keeps its parameters", Source(inline_text), Source(inline_other_parameters), false},
      {"another connection", Source(base), Source(other_connection), false},
      {"column names compare exactly", Source(base), Source(other_column), false},
      {"query key", Source(base), Source(with_key), false},
      {"gateway's public flag", Source(gateway), Source(gateway_public), true},
      {"another data source", Source(gateway), Source(other_gateway), false},
      {"spreadsheet names in another case", Source(SpreadsheetSource{"A.xlsx"}), Source(SpreadsheetSource{"a.xlsx"}),
       false},
      {"frozen flag", Source(QvqlSource{true}), Source(QvqlSource{false}), false},
      {"other kinds", Source(DatasetSource{1, 2}), Source(ReplaySource{2}), false},
      {"same dataset", Source(DatasetSource{1, 2}), Source(DatasetSource{1, 2}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_binding_source(c.a, c.b), c.same) << c.name;
}

// The description takes the first thing that is known, in this order: the object's name, the
// text's name, "a typed query" for an inline statement, the text's id, and finally "a query". The
// connection plays no part in it.
TEST(DescribeBindingSource, InWords) {
  auto query = [](std::optional<ObjectRef> object, std::optional<QueryText> text) {
    Query q;
    q.object = std::move(object);
    q.text = std::move(text);
    return BindingSource(QuerySource{GatewayConnection{1, false}, q, std::nullopt});
  };
  // Each text is a copy of the previous one with one more member set, so every case shows that the
  // newly added member wins over those already there: the inline statement over the id, then the
  // name over both.
  QueryText unnamed;
  unnamed.query_text_id = 12;
  QueryText typed = unnamed;
  typed.inline_statement = "select 1";
  QueryText named = typed;
  named.name = "Monthly";
  struct Case {
    BindingSource source;
    const char* text;
  } cases[] = {
      {DatasetSource{7, 9}, "dataset 9 of workspace 7"},
      {ReplaySource{4}, "replay query 4"},
      {QvqlSource{true}, "a workspace query"},
      {SpreadsheetSource{"sales.xlsx"}, "sales.xlsx"},
      {query(ObjectRef{"dbo.Sales", ObjectKind::View}, named), "dbo.Sales"},
      {query(std::nullopt, std::nullopt), "a query"},
      {query(std::nullopt, named), "Monthly"},
      {query(std::nullopt, unnamed), "query text 12"},
      {query(std::nullopt, typed), "a typed query"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_binding_source(c.source), c.text);
}

// The name comes from the last dotted part of the object's name, without its brackets, double
// quotes or backquotes: `[dbo].[Sales]` gives `Sales`. A text's name is trimmed of blanks and
// tabs. The fallback "Query" is used for a blank text name or for a query with neither object nor
// text; an object whose last part is empty, such as `dbo.` or `[]`, gives an empty name, which
// callers have to expect.
TEST(DefaultDatasetName, FromObjectOrText) {
  auto of_object = [](std::string name) {
    Query q;
    q.object = ObjectRef{std::move(name), ObjectKind::Table};
    return q;
  };
  auto of_text = [](std::string name) {
    Query q;
    // The optional text must be given a value first, because the next line reaches into it.
    q.text = QueryText{};
    q.text->name = std::move(name);
    return q;
  };
  struct Case {
    Query query;
    const char* name;
  } cases[] = {
      {of_object("[dbo].[Sales]"), "Sales"},
      {of_object("\"public\".\"Orders\""), "Orders"},
      {of_object("`shop`.`items`"), "items"},
      {of_object("Plain"), "Plain"},
      {of_object("dbo."), ""},
      {of_object("[]"), ""},
      {of_text("  Monthly totals \t"), "Monthly totals"},
      {of_text("   "), "Query"},
      {Query{}, "Query"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_dataset_name(c.query), c.name);
}

// A reload window becomes a lower bound that includes its start and an upper bound that excludes
// its end, so adjoining windows neither overlap nor leave a gap. Both are added after the query's
// own filters. The same values can also be put into named parameters.
TEST(ApplyReloadWindow, AddsBoundsAndSetsParameters) {
  auto fixed = [](ValueType type, const char* text) { return InputValue{ValueKind::Fixed, type, json::Value(text), {}, {}, {}}; };
  Query query;
  query.filters = {Filter{"Region", FilterOperator::Eq, fixed(ValueType::Text, "North")}};
  // Two of these names match `from` and one does not. The first and third differ in case and in
  // the number of leading `@` signs, and only the second already has a value.
  query.parameters = {
      QueryParameter{"@@FROM", ValueType::Date, false, std::nullopt},
      QueryParameter{"until", std::nullopt, false, fixed(ValueType::Text, "keep")},
      QueryParameter{"From", std::nullopt, true, std::nullopt},
  };

  const ResolvedWindow dates{"Day", "2024-03-01", "2024-04-01", std::nullopt, std::nullopt};
  // The names in the window's parameters are compared without leading `@` signs and without regard
  // to case, so `@from` sets both `@@FROM` and `From`. No end parameter is named, so `until` keeps
  // its value.
  Query narrowed = apply_reload_window(query, dates, WindowParameters{"@from", std::nullopt});
  // Stops the test here if a bound is missing, since the lines below index up to the third filter.
  ASSERT_EQ(narrowed.filters.size(), 3u);
  EXPECT_EQ(narrowed.filters[0], query.filters[0]);
  EXPECT_EQ(narrowed.filters[1], (Filter{"Day", FilterOperator::Ge, fixed(ValueType::Date, "2024-03-01")}));
  EXPECT_EQ(narrowed.filters[2], (Filter{"Day", FilterOperator::Lt, fixed(ValueType::Date, "2024-04-01")}));
  EXPECT_EQ(narrowed.parameters[0].value, fixed(ValueType::Date, "2024-03-01"));
  EXPECT_EQ(narrowed.parameters[0].type, ValueType::Date);
  EXPECT_EQ(narrowed.parameters[1], query.parameters[1]);
  EXPECT_EQ(narrowed.parameters[2].value, fixed(ValueType::Date, "2024-03-01"));

  // A start with a time makes both bounds date-times; a `to` parameter without a `to` bound is
  // left as it was.
  const ResolvedWindow open{"At", "2024-03-01T00:00:00", std::nullopt, std::nullopt, std::nullopt};
  Query open_narrowed = apply_reload_window(query, open, WindowParameters{std::nullopt, "until"});
  ASSERT_EQ(open_narrowed.filters.size(), 2u);
  EXPECT_EQ(open_narrowed.filters[1], (Filter{"At", FilterOperator::Ge, fixed(ValueType::Datetime, "2024-03-01T00:00:00")}));
  // No start parameter is named either, so the whole parameter list is unchanged even though it
  // holds names that would match `from`.
  EXPECT_EQ(open_narrowed.parameters, query.parameters);

  // Only the start has a time of day. The end is still typed as a date-time to match it, but its
  // text stays `2024-04-01` and no midnight is added.
  const ResolvedWindow times{"At", "2024-03-01T00:00", "2024-04-01", std::nullopt, std::nullopt};
  Query both = apply_reload_window(query, times, WindowParameters{"from", "UNTIL"});
  EXPECT_EQ(both.filters[2], (Filter{"At", FilterOperator::Lt, fixed(ValueType::Datetime, "2024-04-01")}));
  // The earlier fixed value "keep" is replaced, and the new value takes the type of the window's
  // bounds, not the text type it had before.
  EXPECT_EQ(both.parameters[1].value, fixed(ValueType::Datetime, "2024-04-01"));
  // Without any parameter names the window acts through the filters alone. This also relies on the
  // earlier calls having left `query` itself untouched.
  EXPECT_EQ(apply_reload_window(query, times, std::nullopt).parameters, query.parameters);
}

// Only a value of the last-run kind counts. A relative value such as today does not, and a filter
// or parameter that has no value at all must be stepped over without being read.
TEST(UsesLastRun, FiltersAndParameters) {
  const InputValue last{ValueKind::LastRun, {}, {}, {}, {}, {}};
  const InputValue relative{ValueKind::Relative, {}, {}, {}, RelativeToken::Today, {}};
  Query q;
  q.filters = {Filter{"a", FilterOperator::IsBlank, std::nullopt}, Filter{"b", FilterOperator::Ge, relative}};
  q.parameters = {QueryParameter{"p", {}, false, std::nullopt}};
  EXPECT_FALSE(uses_last_run(q));
  // The last-run value is added behind two filters that do not count, so the search has to go
  // through the whole list. The parameter case below does the same for the other list.
  Query in_filter = q;
  in_filter.filters.push_back(Filter{"c", FilterOperator::Ge, last});
  EXPECT_TRUE(uses_last_run(in_filter));
  Query in_parameter = q;
  in_parameter.parameters.push_back(QueryParameter{"since", {}, false, last});
  EXPECT_TRUE(uses_last_run(in_parameter));
}

// A server's label is the host, a backslash and the instance, then a middle dot and the database.
// An empty or absent instance or database drops its separator too, while an empty host still
// leaves `\X` when there is an instance.
TEST(ConnectionLabel, HostInstanceDatabase) {
  auto server = [](SourceType type, std::string host, std::optional<std::string> instance, std::string database) {
    ConnectionSpec s;
    s.source_type = type;
    s.host = std::move(host);
    s.instance = std::move(instance);
    s.database = std::move(database);
    return s;
  };
  // The host is filled in on purpose: an ODBC label must come from the data source name or the
  // connection string and never show it.
  auto odbc = [](std::optional<std::string> dsn, std::optional<std::string> connection_string) {
    ConnectionSpec s;
    s.source_type = SourceType::Odbc;
    s.host = "ignored";
    s.odbc = OdbcSettings{std::move(dsn), std::move(connection_string)};
    return s;
  };
  struct Case {
    ConnectionSpec settings;
    const char* label;
  } cases[] = {
      {server(SourceType::SqlServer, "db1", "SQLEXPRESS", "Sales"), "db1\\SQLEXPRESS \u00B7 Sales"},
      {server(SourceType::SqlServer, "db1", "", "Sales"), "db1 \u00B7 Sales"},
      {server(SourceType::PostgreSql, "pg", std::nullopt, ""), "pg"},
      {server(SourceType::Oracle, "", "X", ""), "\\X"},
      {odbc("", "DSN=x"), ""},
      {odbc("Warehouse", std::nullopt), "Warehouse"},
      {odbc(std::nullopt, std::nullopt), ""},
      {odbc(std::nullopt, "Driver={PostgreSQL};Server=h;UID=u;PWD=secret;Database=d"),
       "Driver={PostgreSQL};Server=h;UID=u;PWD=***;Database=d"},
      {odbc(std::nullopt, "Server=h; password = {a;b}}c} ;Database=d"), "Server=h; password =***;Database=d"},
      {odbc(std::nullopt, "Pwd={unterminated;x=y"), "Pwd=***"},
      {odbc(std::nullopt, "Server=h;;PWD"), "Server=h;;PWD"},
      {odbc(std::nullopt, "PWDX=1;Trusted_Connection=yes"), "PWDX=1;Trusted_Connection=yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_label(c.settings), c.label);
}

// A binding source as stored: what it reads as, written back; or the refusal.
std::string source_from_text(std::string_view text) {
  auto r = json::read_json_text<BindingSource>(text);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// Does the same through a parsed value, where refusals carry no position. The input must be valid
// JSON, because the parse result is unwrapped before the source is read.
std::string source_from_value(std::string_view text) {
  auto r = json::read_json_value<BindingSource>(json::parse_value(text).value());
  return r ? json::write_json_text(*r) : r.error().to_string();
}

// The expected texts are what stored bindings hold, so a change in member order or in what is
// omitted shows up here.
TEST(BindingSourceForm, WritesTheTagFirstAndOptionalMembersOnlyWhenSet) {
  Query sales;
  sales.object = ObjectRef{"dbo.Sales", ObjectKind::Table};
  sales.columns = {"Region", "Amount"};
  sales.time_zone = "Europe/Paris";
  // Only the type is set, which shows that connection settings are written in full: empty host and
  // database, port 0, an empty TLS mode and an empty ODBC object all appear. The settings sit
  // directly beside the portable connection's id and name, not in an object of their own.
  ConnectionSpec settings;
  settings.source_type = SourceType::MySql;
  struct Case {
    BindingSource value;
    const char* text;
  } cases[] = {
      {DatasetSource{7, 12}, R"({"kind":"dataset","workspaceId":7,"datasetId":12})"},
      {ReplaySource{4}, R"({"kind":"replay","replayQueryId":4})"},
      {QvqlSource{false}, R"({"kind":"qvql"})"},
      {QvqlSource{true}, R"({"kind":"qvql","frozen":true})"},
      {SpreadsheetSource{"Sales.xlsx"}, R"({"kind":"spreadsheet","fileName":"Sales.xlsx"})"},
      {QuerySource{GatewayConnection{3, false}, sales, "sales-q"},
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},"query":{"object":{"name":"dbo.Sales",)"
       R"("type":"table"},"columns":["Region","Amount"],"filters":[],"parameters":[],"timeZone":"Europe/Paris"},)"
       R"("queryKey":"sales-q"})"},
      {QuerySource{LocalConnection{"c1", PortableConnection{"c1", "n", settings}}, Query{}, std::nullopt},
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c1","connection":{"connectionId":"c1",)"
       R"("name":"n","sourceType":"mysql","host":"","port":0,"database":"","tls":{"mode":""},"odbc":{},)"
       R"("timeZone":""}},"query":{"columns":[],"filters":[],"parameters":[]}})"},
  };
  // Each case goes through all four conversions: value to text, text to value, value to JSON value
  // and back. The two writers are separate checks because agreeing on the text does not show that
  // the JSON value agrees.
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    EXPECT_EQ(json::read_json_text<BindingSource>(c.text).value(), c.value) << c.text;
    const json::Value parsed = json::parse_value(c.text).value();
    EXPECT_EQ(json::write_json_value(c.value), parsed) << c.text;
    EXPECT_EQ(json::read_json_value<BindingSource>(parsed).value(), c.value) << c.text;
  }
}

// No expected text is given: this checks only that nothing is lost on the way. The filter and the
// parameter without a value must come back without one, and the last-run value must keep its kind
// although it carries no other data.
TEST(BindingSourceForm, QueryWithTextFiltersAndParametersRoundTrips) {
  Query q;
  QueryText text;
  text.query_text_id = 12;
  text.name = "Monthly";
  text.statement = "select * from sales where d >= @from";
  text.parameters = {TextParameter{"@from", ValueType::Date, false, std::nullopt, true, std::nullopt}};
  q.text = text;
  InputValue since;
  since.kind = ValueKind::LastRun;
  q.filters = {Filter{"Updated", FilterOperator::Ge, since}, Filter{"Region", FilterOperator::IsBlank, std::nullopt}};
  q.parameters = {QueryParameter{"@from", ValueType::Date, true, std::nullopt}};
  const BindingSource source = QuerySource{LocalConnection{"c1", std::nullopt}, q, std::nullopt};
  const std::string written = json::write_json_text(source);
  EXPECT_EQ(json::read_json_text<BindingSource>(written).value(), source) << written;
  EXPECT_EQ(json::read_json_value<BindingSource>(json::write_json_value(source)).value(), source);
}

// Accepted input that the writer would phrase differently. The tag may come last, unknown members
// are skipped, a null optional member equals an absent one, and the array form works for sources
// and connections. A member that belongs to another kind is skipped without a type check, so
// `queryKey` may be a number in a `qvql` source. In `["qvql"]` the frozen flag is missing and
// takes its default, false.
TEST(BindingSourceForm, ReadsWhatWritersNeverProduce) {
  const std::string empty_query = R"("query":{"columns":[],"filters":[],"parameters":[]})";
  struct Case {
    std::string in;
    // Owns its text because some cases join it with `empty_query`; a pointer into that temporary
    // string would dangle.
    std::string out;
  } cases[] = {
      {R"({"datasetId":12,"more":{"a":[1]},"kind":"dataset","workspaceId":7})",
       R"({"kind":"dataset","workspaceId":7,"datasetId":12})"},
      {R"({"kind":"qvql","frozen":false})", R"({"kind":"qvql"})"},
      {R"({"kind":"qvql","queryKey":1})", R"({"kind":"qvql"})"},
      {R"(["dataset",7,12])", R"({"kind":"dataset","workspaceId":7,"datasetId":12})"},
      {R"(["qvql"])", R"({"kind":"qvql"})"},
      {R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},"query":{},"queryKey":null})",
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},)" + empty_query + "}"},
      {R"({"query":{"timeZone":null,"object":null,"text":null},"kind":"query","connection":["local","c"]})",
       R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},)" + empty_query + "}"},
      // Inside a tagged source the connection's tag may be its index, as held-aside content allows.
      {R"({"kind":"query","connection":{"kind":1,"dataSourceId":3},"query":[]})",
       R"({"kind":"query","connection":{"kind":"gateway","dataSourceId":3},)" + empty_query + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_from_text(c.in), c.out) << c.in;
    EXPECT_EQ(source_from_value(c.in), c.out) << c.in;
  }
}

// An unknown tag is reported where the word ends, as with column 15 for `Query`. A fault in
// another member is reported at the end of the source, because the members are held aside until
// the tag is known: the null for `frozen` ends at column 28, but the refusal gives column 29, the
// closing brace. Numbers are not converted, so `1.0` is refused where an integer is expected.
TEST(BindingSourceForm, Refusals) {
  struct Case {
    const char* in;
    const char* error;  // from text; from a parsed value the same without the position
  } cases[] = {
      {R"("dataset")", "invalid type: string \"dataset\", expected internally tagged enum BindingSource at line 1 column 9"},
      {R"({"workspaceId":7})", "missing field `kind` at line 1 column 17"},
      {R"({"kind":"Query"})",
       "unknown variant `Query`, expected one of `query`, `dataset`, `replay`, `qvql`, `spreadsheet` at line 1 column 15"},
      {R"({"kind":"qvql","frozen":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"kind":"replay","replayQueryId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"kind":"replay","replayQueryId":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 37"},
      {R"({"kind":"dataset","workspaceId":7})", "missing field `datasetId` at line 1 column 34"},
      {R"({"kind":"spreadsheet"})", "missing field `fileName` at line 1 column 22"},
      {R"({"kind":"query","query":{}})", "missing field `connection` at line 1 column 27"},
      {R"({"kind":"query","connection":{"kind":"local","connectionId":"c"}})", "missing field `query` at line 1 column 65"},
      {R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},"query":{"columns":null}})",
       "invalid type: null, expected a sequence at line 1 column 90"},
      {R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},"query":{"columns":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 93"},
      {R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},"query":{"filters":{}}})",
       "invalid type: map, expected a sequence at line 1 column 88"},
      {R"({"kind":"query","connection":{"kind":"local","connectionId":"c"},"query":"select 1"})",
       "invalid type: string, expected struct Query at line 1 column 84"},
      // A connection given as its connection string is refused without being quoted back.
      {R"({"kind":"query","connection":"Driver=x;PWD=hunter2","query":{}})",
       "invalid type: string, expected internally tagged enum SourceConnection at line 1 column 63"},
      {R"(["dataset",7])", "invalid length 1, expected struct variant BindingSource::Dataset with 2 elements at line 1 column 13"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_from_text(c.in), c.error) << c.in;
    const std::string_view message(c.error);
    // Cuts the position off the expected message, leaving what the parsed value must answer.
    EXPECT_EQ(source_from_value(c.in), message.substr(0, message.find(" at line "))) << c.in;
  }
  // A repeated member is found only when the held-aside content is read, so the position is the
  // closing brace at column 62. A repeated tag is noticed during the scan itself and is reported
  // at its second name, column 21.
  EXPECT_EQ(source_from_text(R"({"kind":"dataset","workspaceId":7,"datasetId":1,"datasetId":2})"),
            "duplicate field `datasetId` at line 1 column 62");
  EXPECT_EQ(source_from_text(R"({"kind":"qvql","kind":"qvql"})"), "duplicate field `kind` at line 1 column 21");
}

// The mode is always written. The source is left out when absent, `gateway` when false and
// `allowPublicReports` when true, so the shortest summary holds the mode alone.
TEST(BindingSummaryForm, WritesWhatDiffersFromTheDefaults) {
  struct Case {
    BindingSummary value;
    const char* text;
  } cases[] = {
      {BindingSummary{BindingMode::Kept, BindingSourceKind::Query, false, true}, R"({"mode":"kept","source":"query"})"},
      {BindingSummary{BindingMode::Kept, std::nullopt, false, true}, R"({"mode":"kept"})"},
      {BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Spreadsheet, true, false},
       R"({"mode":"readThrough","source":"spreadsheet","gateway":true,"allowPublicReports":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_json_text(c.value), c.text);
    EXPECT_EQ(json::read_json_text<BindingSummary>(c.text).value(), c.value) << c.text;
    EXPECT_EQ(json::read_json_value<BindingSummary>(json::parse_value(c.text).value()).value(), c.value) << c.text;
  }
}

// Explicit defaults and a null source are accepted and vanish when written back. Both enums may be
// given as a map with a single key, and the array order is mode, source, gateway, public reports,
// with the last defaulting to true when missing. The flags refuse null, unlike the source. A
// summary has no tag to wait for, so a refused member is reported at its own value: column 29 is
// the last letter of the null.
TEST(BindingSummaryForm, Reading) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"mode":"kept","source":null,"allowPublicReports":true,"x":1})", R"({"mode":"kept"})"},
      {R"({"source":{"replay":null},"mode":{"readThrough":null},"gateway":false})",
       R"({"mode":"readThrough","source":"replay"})"},
      {R"(["kept","qvql",true])", R"({"mode":"kept","source":"qvql","gateway":true})"},
      {R"({"source":"query"})", "missing field `mode` at line 1 column 18"},
      {R"({"mode":"kept","gateway":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"mode":"kept","allowPublicReports":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"mode":"Kept"})", "unknown variant `Kept`, expected `kept` or `readThrough` at line 1 column 14"},
      {R"({"mode":"kept","source":"Query"})",
       "unknown variant `Query`, expected one of `query`, `dataset`, `replay`, `qvql`, `spreadsheet` at line 1 column 31"},
  };
  for (const Case& c : cases) {
    auto r = json::read_json_text<BindingSummary>(c.in);
    EXPECT_EQ(r ? json::write_json_text(*r) : r.error().to_string(), c.out) << c.in;
  }
}

// The gateway flag is set only for a query that runs over a gateway connection, and only then does
// that connection decide about public reports. Every other source, and a binding without one, is
// summarized as allowing them, since there is no gateway to forbid it.
TEST(SummarizeBinding, ShowsModeSourceKindAndWhatAGatewayAllows) {
  struct Case {
    const char* label;
    BindingMode mode;
    std::optional<BindingSource> source;
    BindingSummary shown;
  };
  // Three copies of one query that differ only in their connection, so any difference between
  // their summaries comes from the connection.
  QuerySource local = saved_text_query();
  QuerySource gateway_private = saved_text_query();
  gateway_private.connection = GatewayConnection{7, false};
  QuerySource gateway_public = saved_text_query();
  gateway_public.connection = GatewayConnection{7, true};
  using enum BindingMode;
  using Kind = BindingSourceKind;
  const Case cases[] = {
      {"no source", Kept, std::nullopt, {Kept, std::nullopt, false, true}},
      {"read through a query on this computer", ReadThrough, local, {ReadThrough, Kind::Query, false, true}},
      {"a gateway that forbids public reports", Kept, gateway_private, {Kept, Kind::Query, true, false}},
      {"a gateway that allows them", ReadThrough, gateway_public, {ReadThrough, Kind::Query, true, true}},
      {"another dataset", Kept, DatasetSource{3, 4}, {Kept, Kind::Dataset, false, true}},
      {"a replay query", Kept, ReplaySource{2}, {Kept, Kind::Replay, false, true}},
      {"a QVQL definition", Kept, QvqlSource{true}, {Kept, Kind::Qvql, false, true}},
      {"a spreadsheet", ReadThrough, SpreadsheetSource{"a.xlsx"}, {ReadThrough, Kind::Spreadsheet, false, true}},
  };
  for (const auto& c : cases) {
    // Only the mode and the source are set; the rest of the binding keeps its defaults and must
    // not show in the summary.
    DatasetBinding binding;
    binding.mode = c.mode;
    binding.source = c.source;
    EXPECT_EQ(summarize_binding(binding), c.shown) << c.label;
  }
}

}  // namespace
}  // namespace tabrix::core
