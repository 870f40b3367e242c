/*
 * Checks the texts that describe where a write-back's values come from, the receipts of a stopped
 * step, and the test for report file names. One description per binding is the base: the parameter
 * lines, binding lines and procedure arguments each wrap it in their own form. Parameter lines
 * follow the statement's parameters and look up their binding by index, while the other two follow
 * the bindings. The file name rule is checked against a table and then against Python's
 * lower-casing of the same names.
 */
#include "desktop/writeback_lists.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/query/object_name.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::desktop {
namespace {

namespace core = tabrix::core;
using core::Binding;
using core::BindingValueSource;
using core::SourceType;

// Arguments left out stay absent in the binding, which differs from a JSON null: a `value` of null
// is present. The two fields between `patch` and `value` are left unset in every case here.
Binding lists_binding(std::string parameter, BindingValueSource source, std::optional<std::string> field = std::nullopt,
                      std::optional<bool> patch = std::nullopt, std::optional<core::json::Value> value = std::nullopt) {
  return Binding{std::move(parameter), source, std::move(field), patch, std::nullopt, std::nullopt, std::move(value)};
}

TEST(WritebackLists, EachBindingSaysWhereItsValueComesFrom) {
  using S = BindingValueSource;
  // Absent and true `patch` read the same; false adds "(no patch)", and for a new value but not
  // for an old one. A constant is printed as compact JSON with its members in the order given, "z"
  // before "a". For a user, a JSON string is shown as it is, any other value tried (7 or null) as
  // "id", and no value as plain "user".
  const struct {
    Binding binding;
    const char* source;
  } cases[] = {
      {lists_binding("@id", S::Key, "id"), "key id"},
      {lists_binding("amount", S::New, "amount"), "new amount"},
      {lists_binding("amount", S::New, "amount", true), "new amount"},
      {lists_binding("amount", S::New, "amount", false), "new amount (no patch)"},
      {lists_binding("amount", S::Old, "amount", false), "old amount"},
      {lists_binding("note", S::Cleared, "note"), "cleared note"},
      {lists_binding("@n", S::Const, std::nullopt, std::nullopt, core::test::parsed("5")), "const 5"},
      {lists_binding("@n", S::Const, std::nullopt, std::nullopt, core::test::parsed(R"("a \"b\"")")),
       R"(const "a \"b\"")"},
      {lists_binding("@n", S::Const, std::nullopt, std::nullopt, core::test::parsed(R"({ "z" : [1, null], "a" : {} })")),
       R"(const {"z":[1,null],"a":{}})"},
      {lists_binding("@n", S::Const), "const"},
      {lists_binding("@who", S::User, std::nullopt, std::nullopt, core::test::parsed(R"("email")")), "user email"},
      {lists_binding("@who", S::User, std::nullopt, std::nullopt, core::test::parsed("7")), "user id"},
      {lists_binding("@who", S::User, std::nullopt, std::nullopt, core::test::parsed("null")), "user id"},
      {lists_binding("@who", S::User), "user"},
      {lists_binding("@at", S::Now), "now"},
      {lists_binding("@run", S::Run), "run"},
      {lists_binding("@op", S::Operation), "operation"},
      {lists_binding("@rid", S::RecordId), "recordId"},
      // A field on a source that reads none is still shown: the line says what was saved.
      {lists_binding("@at", S::Now, "when"), "now when"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_binding_source(c.binding), c.source) << c.source;
}

// Static, so the returned reference stays valid. The set has a key, a new value marked as no
// patch, and a source without a field.
const std::vector<Binding>& lists_update_bindings() {
  static const std::vector<Binding> bindings{lists_binding("id", BindingValueSource::Key, "id"),
                                             lists_binding("amount", BindingValueSource::New, "amount", false),
                                             lists_binding("@at", BindingValueSource::Now)};
  return bindings;
}

TEST(WritebackLists, ParameterLinesTakeTheDialectsMarker) {
  // The last number is the index of the binding: v0 takes binding 1, the amount, while v1 and v2
  // both take binding 0, the id. Parameters may therefore share a binding and come in another
  // order than the bindings.
  const std::vector<connect::StatementParameter> parameters{{"v0", "amount", 1}, {"v1", "id", 0}, {"v2", "id", 0}};
  const struct {
    SourceType source;
    const char* marker;
  } cases[] = {{SourceType::Oracle, ":"},
               {SourceType::SqlServer, "@"},
               {SourceType::PostgreSql, "@"},
               {SourceType::MySql, "@"},
               {SourceType::Odbc, "@"}};
  // The bytes E2 86 90 in the expected lines are the UTF-8 form of the left arrow.
  for (const auto& c : cases) {
    const std::string m = c.marker;
    EXPECT_EQ(parameter_binding_lines(parameters, lists_update_bindings(), c.source),
              (std::vector<std::string>{m + "v0 \xE2\x86\x90 new amount (no patch)", m + "v1 \xE2\x86\x90 key id",
                                        m + "v2 \xE2\x86\x90 key id"}))
        << m;
    // Without parameters there are no lines, even though bindings are given.
    EXPECT_TRUE(parameter_binding_lines({}, lists_update_bindings(), c.source).empty());
  }
}

TEST(WritebackLists, ParameterLinesFollowTheBuiltStatement) {
  const auto table = connect::parse_object_name("dbo.orders");
  // Stops the test here, since the table name is dereferenced when the statement is built.
  ASSERT_TRUE(table);
  // The key comes first here but last in the statement: v0 is the amount at index 1, v1 the note
  // at index 2, and v2 the id at index 0.
  const std::vector<Binding> bindings{lists_binding("id", BindingValueSource::Key, "id"),
                                      lists_binding("amount", BindingValueSource::New, "amount"),
                                      lists_binding("note", BindingValueSource::Const, std::nullopt, std::nullopt,
                                                    core::test::parsed(R"("checked")"))};
  const auto statement =
      connect::build_write_statement(SourceType::Oracle, core::WriteOperation::Update, *table, bindings);
  ASSERT_TRUE(statement) << statement.error().message;
  // The statement lists its SET items before its keys, so the lines do not follow the bindings.
  EXPECT_EQ(parameter_binding_lines(statement->parameters, bindings, SourceType::Oracle),
            (std::vector<std::string>{":v0 \xE2\x86\x90 new amount", ":v1 \xE2\x86\x90 const \"checked\"",
                                      ":v2 \xE2\x86\x90 key id"}));
}

// Neither function is given a source type, so names appear as saved: "id" gains no marker and
// "@at" keeps its own.
TEST(WritebackLists, BindingLinesAndProcedureArgumentsFollowTheBindings) {
  EXPECT_EQ(binding_lines(lists_update_bindings()),
            (std::vector<std::string>{"id \xE2\x86\x90 key id", "amount \xE2\x86\x90 new amount (no patch)",
                                      "@at \xE2\x86\x90 now"}));
  EXPECT_EQ(procedure_argument_texts(lists_update_bindings()),
            (std::vector<std::string>{"id = <key id>", "amount = <new amount (no patch)>", "@at = <now>"}));
  EXPECT_TRUE(binding_lines({}).empty());
  EXPECT_TRUE(procedure_argument_texts({}).empty());
}

// A repeated "@to" and an empty name both stay, so position n in the result is still parameter n.
TEST(WritebackLists, TextParameterNamesKeepOrderAndRepeats) {
  std::vector<core::TextParameter> declared(4);
  declared[0].name = "@to";
  declared[1].name = "@from";
  declared[2].name = "@to";
  declared[3].name = "";
  EXPECT_EQ(text_parameter_names(declared), (std::vector<std::string>{"@to", "@from", "@to", ""}));
  EXPECT_TRUE(text_parameter_names({}).empty());
}

TEST(WritebackLists, EveryRowOfAStoppedStepIsSkippedForItsAction) {
  EXPECT_TRUE(stopped_step_receipts({}, kRunStoppedMessage, "Close order").empty());
  // Row numbers out of order, with the largest 32-bit value among them, show that receipts keep
  // the order and the numbers of the rows.
  std::vector<core::ChangeRow> rows(3);
  rows[0].row_index = 4;
  rows[1].row_index = 0;
  rows[2].row_index = 4294967295u;
  // The message is spelled out and not taken from the constant, so a change to its wording fails
  // here.
  const auto skipped = [](std::uint32_t row) {
    return StoppedStepReceipt{{row, core::WriteOutcome::Skipped, 0, "The run stopped at this step."}, "Close order"};
  };
  EXPECT_EQ(stopped_step_receipts(rows, kRunStoppedMessage, "Close order"),
            (std::vector{skipped(4), skipped(0), skipped(4294967295u)}));
}

// The leading dot belongs to the ending: ".package.json" alone passes, "package.json" doesn't. The
// ending must close the whole text, so a folder named "dir.qvrr" or a trailing space doesn't
// count. The KELVIN SIGN literal is split in two because the "a" after it would otherwise be read
// as part of the hex escape.
TEST(WritebackLists, ReportFileNamesAreTheirLowerCaseEnding) {
  const struct {
    const char* path;
    bool report;
  } cases[] = {
      {"C:\\docs\\a.qvrr", true},
      {"/home/u/Sales.QVRR", true},
      {"b.Package.JSON", true},
      {"x.QVR-Report.json", true},
      {".qvrr", true},
      {".package.json", true},
      {".qvr-report.json", true},
      {"a.qvr-report.json", true},
      {"dir.qvrr/notes.txt", false},
      {"a.qvrr ", false},
      {"a.qvrr.bak", false},
      {"aqvrr", false},
      {"package.json", false},
      {"qvr-report.json", false},
      {"", false},
      {"--autostart", false},
      {"a.report.json", false},
      // The full lower-case mapping: KELVIN SIGN lowers to "k", fullwidth letters to fullwidth ones.
      {"x.pac\xE2\x84\xAA" "age.json", true},
      {"x.\xEF\xBC\xB1VRR", false},
      {"\xC3\x84rger.QVRR", true},
      {"bad\xFF.qvrr", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_report_file_name(c.path), c.report) << c.path;

  std::vector<std::string> lines;
  std::string ours;
  for (const auto& c : cases) {
    // Python's strict UTF-8 decoding would raise on this byte. The name is left out of both lists,
    // so that the answers still pair up line by line.
    if (std::string_view(c.path).find('\xFF') != std::string_view::npos) continue;
    // Hex keeps spaces and the empty name intact through a file read line by line and stripped.
    lines.push_back(core::test::hex_line(c.path));
    ours += is_report_file_name(c.path) ? "1\n" : "0\n";
  }
  // Skipping ends the test here, after the table above has been checked, so those results count
  // without Python too.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = core::test::python_output(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "  p = bytes.fromhex(line.strip()).decode('utf-8').lower()\n"
      "  print(1 if p.endswith(('.qvrr', '.package.json', '.qvr-report.json')) else 0)\n",
      lines);
  ASSERT_TRUE(printed) << "the Python check failed";
  EXPECT_EQ(ours, *printed);
}

}  // namespace
}  // namespace qvr::desktop
