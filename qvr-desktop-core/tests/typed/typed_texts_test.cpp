// Query texts typed into a report: their checks, their approvals per person and target in the
// settings, the refusal that asks for one, and the check of a report file's typed texts.
#include "qvr-desktop-core/typed/typed_texts.hpp"

#include <gtest/gtest.h>

#include "approvals/approvals_world.hpp"
#include "platform/sha256.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/report_file_zip.hpp"

namespace qvr::desktop {
namespace typed_texts_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using approvals_testing::approvals_outcome;
using approvals_testing::ApprovalsWorld;
using core::AccountRole;
using connect::CmdError;
using core::SourceType;

// Typed texts pass through three stages here: `make_typed_text` checks a statement,
// `approve_typed_text` stores an approval in the settings for `is_typed_text_approved` to find,
// and `check_report_file_typed_texts` applies the statement check to the datasets of a zipped
// report file. An approval is keyed by person, hash and target label, so many cases vary only the
// host, instance, database or name from which `typed_text_target` builds that label. The
// connections built here are SqlServer ones unless a test changes the type.
core::Connection typed_connection(std::string id, std::string name, std::string host, std::string database,
                                  std::optional<std::string> instance = std::nullopt) {
  core::Connection c;
  c.connection_id = std::move(id);
  c.name = std::move(name);
  c.settings.source_type = SourceType::SqlServer;
  c.settings.host = std::move(host);
  c.settings.database = std::move(database);
  c.settings.instance = std::move(instance);
  return c;
}

TEST(TypedTextsTest, NamesAndTargets) {
  // Blanks are trimmed, the no-break space among them, and an empty rest gets the default name. A
  // long name is cut, not refused: 99 a's, three é and 48 b's are 150 characters, of which 100
  // stay. Those are 101 bytes, so the cut counts characters and never splits an é.
  struct NameCase {
    std::string given;
    std::string kept;
  } names[] = {
      {"", "Typed query"},
      {" \t\u00a0", "Typed query"},
      {"  Sales  ", "Sales"},
      {std::string(99, 'a') + "ééé" + std::string(48, 'b'), std::string(99, 'a') + "é"},
  };
  for (const NameCase& c : names) {
    auto made = make_typed_text(SourceType::PostgreSql, c.given, "SELECT 1", {});
    ASSERT_TRUE(made) << c.given;
    EXPECT_EQ(made->name, c.kept);
    EXPECT_EQ(made->kind, "read");
    EXPECT_TRUE(made->typed);
    EXPECT_EQ(made->id, 0u);
  }
  // The findings are recorded, yet they do not put the text into a pending state as they do for a
  // kept text.
  auto reviewed = make_typed_text(SourceType::PostgreSql, "R", "SELECT * FROM t WHERE a > 1 OR 1=1", {});
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->review_state, "clear") << "the approval here is the review";
  EXPECT_FALSE(reviewed->findings.empty());

  // The label is host, backslash, instance, then the database after a dot. Empty parts go together
  // with their separators, so an empty instance leaves no lone backslash, and without host and
  // database the connection's name stands in.
  EXPECT_EQ(typed_text_target(typed_connection("c", "Named", "SQL1", "Sales", "A")), "SQL1\\A · Sales");
  EXPECT_EQ(typed_text_target(typed_connection("c", "Named", "SQL1", "", "")), "SQL1");
  EXPECT_EQ(typed_text_target(typed_connection("c", "Named", "", "")), "Named");
  core::Connection odbc = typed_connection("c", "Named", "", "");
  odbc.settings.source_type = SourceType::Odbc;
  // An ODBC connection takes its label from the DSN. Blanks count only when deciding whether there
  // is a label at all; they are not trimmed from one that is used.
  odbc.settings.odbc.dsn = " ";
  EXPECT_EQ(typed_text_target(odbc), "Named") << "a blank label gives the name";
  odbc.settings.odbc.dsn = " Warehouse";
  EXPECT_EQ(typed_text_target(odbc), " Warehouse") << "a label is used as built";
}

TEST(TypedTextsTest, RefusalsOfTheChecks) {
  struct Case {
    std::string statement;
    std::string outcome;
  } cases[] = {
      {"INSERT INTO t VALUES (1)",
       R"({"code":"textRefused","message":"This query can't run here: it isn't a read. A typed query is one read: )"
       R"(a SELECT (or WITH), or an EXEC of a procedure.","detail":{"reason":null,"line":0,"statementKind":"insert"}})"},
      {"SELECT 1;\nSELECT 2",
       R"({"code":"textRefused","message":"This query can't run here: multipleStatements (line 2). A typed query is )"
       R"(one read: a SELECT (or WITH), or an EXEC of a procedure.","detail":{"reason":"multipleStatements","line":2,)"
       R"("statementKind":""}})"},
      {"SELECT @x", R"({"code":"invalidText","message":"@x is used but not declared (line 1)."})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvals_outcome(make_typed_text(SourceType::PostgreSql, "T", c.statement, {})), c.outcome);
  }
}

class TypedApprovalsTest : public ::testing::Test, protected ApprovalsWorld {
 protected:
  const core::Connection sales = typed_connection("c1", "Sales", "SQL1", "Sales", "A");
  // Ann is not signed in until a test calls `identity_set`. Before that, approvals are stored
  // under person 0.
  core::Identity ann{42, "Ann", {{12, "Sales", AccountRole::Editor, 7, true}}};
};

TEST_F(TypedApprovalsTest, AnApprovalIsOnePerPersonHashAndTargetNewestLast) {
  // The parameter is declared in the approval call below; an undeclared one would be refused
  // before anything is stored.
  const std::string statement = "SELECT region FROM sales WHERE region = @region";
  core::TextParameter region;
  region.name = "@region";
  auto check = approve_typed_text(*state, sales, "By region", statement, {region});
  ASSERT_TRUE(check);
  const std::string hash = qvr::platform::sha256_hex(statement);
  EXPECT_EQ(json::write_json_text(*check), R"({"textHash":")" + hash +
                                               R"(","statementKind":"select","usedParameters":["@region"],)"
                                               R"("findings":[],"target":"SQL1\\A · Sales"})");

  ASSERT_TRUE(approve_typed_text(*state, sales, "Other", "SELECT 2", {}));
  // The clock moves on so that the second approval of the same statement has a later time. It
  // replaces the first and goes to the end: of three approvals two remain, "SELECT 2" and then
  // this one. The name differs, but it is no part of the key.
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(approve_typed_text(*state, sales, "By region again", statement, {region}));
  const Settings settings = state->settings();
  ASSERT_EQ(settings.typed_texts.size(), 2u);
  EXPECT_EQ(settings.typed_texts[0].text_hash, qvr::platform::sha256_hex("SELECT 2"));
  // Comparing the exact time relies on the test clock standing still between the approval and this
  // line.
  EXPECT_EQ(settings.typed_texts[1],
            (qvr::desktop::TypedTextApproval{0, hash, "SQL1\\A · Sales",
                                     core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                         clock->wall_now()))}));
  // Reading the file back shows that the approvals reached the disk and not just the state in
  // memory.
  EXPECT_EQ(read_settings_file(state->settings_path()).settings.typed_texts, settings.typed_texts) << "saved";

  auto refused = approve_typed_text(*state, sales, "W", "DELETE FROM sales", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "textRefused");
  EXPECT_EQ(state->settings().typed_texts.size(), 2u);
}

TEST_F(TypedApprovalsTest, TheOldestGoBeyond2000) {
  // The list is filled directly with "SELECT 0" to "SELECT 1998", one short of the limit, so that
  // only the last two entries go through the approval itself.
  state->with_settings([&](Settings& settings) {
    for (int i = 0; i < 1999; ++i)
      settings.typed_texts.push_back({0, qvr::platform::sha256_hex("SELECT " + std::to_string(i)), "SQL1\\A · Sales", {}});
  });
  // The first round brings the list to exactly 2000 and drops nothing; the second would make 2001,
  // so "SELECT 0", the oldest, goes.
  for (int i = 1999; i < 2001; ++i)
    ASSERT_TRUE(approve_typed_text(*state, sales, "T", "SELECT " + std::to_string(i), {}));
  const Settings settings = state->settings();
  ASSERT_EQ(settings.typed_texts.size(), 2000u);
  EXPECT_EQ(settings.typed_texts.front().text_hash, qvr::platform::sha256_hex("SELECT 1"));
  EXPECT_EQ(settings.typed_texts.back().text_hash, qvr::platform::sha256_hex("SELECT 2000"));
}

TEST_F(TypedApprovalsTest, ApprovalsCoverTheirPersonAndTargetOnly) {
  const std::string hash = qvr::platform::sha256_hex("SELECT 1");
  std::string upper = hash;
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(approve_typed_text(*state, sales, "T", "SELECT 1", {}));
  EXPECT_TRUE(is_typed_text_approved(*state, sales, hash));
  EXPECT_TRUE(is_typed_text_approved(*state, sales, upper)) << "hashes match in any letter case";

  // Id and name both differ, yet the label is the same, so the approval holds. Below, the same id
  // and name with another database do not share it.
  const core::Connection same_label = typed_connection("other-id", "Another name", "SQL1", "Sales", "A");
  EXPECT_TRUE(is_typed_text_approved(*state, same_label, hash)) << "approvals follow the target";
  const core::Connection other_db = typed_connection("c1", "Sales", "SQL1", "Sales2", "A");
  EXPECT_FALSE(is_typed_text_approved(*state, other_db, hash));
  // Without host and database the name is the label, so here the name decides: "b2" called "Local"
  // is covered, while "b" called "Remote" is not.
  const core::Connection blank = typed_connection("b", "Local", "", "");
  ASSERT_TRUE(approve_typed_text(*state, blank, "T", "SELECT 1", {}));
  EXPECT_TRUE(is_typed_text_approved(*state, typed_connection("b2", "Local", "", ""), hash));
  EXPECT_FALSE(is_typed_text_approved(*state, typed_connection("b", "Remote", "", ""), hash));

  state->identity_set(ann);
  EXPECT_FALSE(is_typed_text_approved(*state, sales, hash)) << "signed out's approval does not cover Ann";
  ASSERT_TRUE(approve_typed_text(*state, sales, "T", "SELECT 3", {}));
  state->identity_clear();
  EXPECT_FALSE(is_typed_text_approved(*state, sales, qvr::platform::sha256_hex("SELECT 3")))
      << "nor Ann's the signed-out person";
  // Changing the identity removes no approvals; it only selects whose are looked at.
  EXPECT_TRUE(is_typed_text_approved(*state, sales, hash));
}

TEST(TypedTextsTest, TheRefusalCarriesWhatTheWebViewShows) {
  core::TextParameter p;
  p.name = "@from";
  p.type = core::ValueType::Date;
  // The hash is a made-up one and must appear unchanged in the refusal, which passes on the given
  // text's hash without computing it. The label's single backslash is doubled only by the JSON.
  const core::QueryText text{0, "Recent", std::string("SELECT * FROM t WHERE d > @from"),
                             "SELECT * FROM t WHERE d > @from", "abc123", {p}};
  EXPECT_EQ(approvals_outcome(std::expected<void, CmdError>(std::unexpected(
                typed_text_not_approved(typed_connection("c9", "Sales", "SQL1", "Sales", "A"), text)))),
            R"({"code":"typedTextNotApproved","message":"This report runs a query typed by its author against )"
            R"(SQL1\\A · Sales, which hasn't been approved on this computer.","detail":{"textHash":"abc123",)"
            R"("statement":"SELECT * FROM t WHERE d > @from","name":"Recent","parameters":[{"name":"@from",)"
            R"("type":"date"}],"target":"SQL1\\A · Sales","connectionId":"c9"}})");
}

tabrix::qvrr::ReportFileDataset typed_dataset(std::uint64_t id, std::string name, core::SourceConnection connection,
                                              std::string statement) {
  tabrix::qvrr::ReportFileDataset d;
  d.schema.dataset_id = id;
  d.schema.name = std::move(name);
  d.schema.fields = {{0, "Region", core::FieldType::Text}};
  d.schema.next_field_id = 1;
  d.schema.binding.home = core::BindingHome::Document;
  core::QuerySource query;
  query.connection = std::move(connection);
  // Id 0 with a statement makes this a typed text. Its resolved text and hash stay empty, so the
  // verdict on it rests on the statement.
  query.query.text = core::QueryText{0, "Typed", statement, "", "", {}};
  d.schema.binding.source = query;
  return d;
}


TEST(TypedTextsTest, AReportFileIsCheckedDatasetByDataset) {
  const core::PortableConnection carried{"c1", "Sales DB", typed_connection("c1", "Sales DB", "db", "sales").settings};
  // Both name the same local connection, but only the first carries its settings along. A typed
  // text needs those, so the second is refused whatever its statement is.
  const core::SourceConnection named = core::LocalConnection{"c1", carried};
  const core::SourceConnection unnamed = core::LocalConnection{"c1", std::nullopt};

  EXPECT_TRUE(check_report_file_typed_texts(""));
  EXPECT_TRUE(check_report_file_typed_texts("P"));
  EXPECT_TRUE(check_report_file_typed_texts(R"({"formatVersion":6})")) << "no ZIP, nothing to look at";
  // The space after `\x04` ends the escape; without it the "a" would be read as a further hex
  // digit.
  EXPECT_EQ(check_report_file_typed_texts("PK\x03\x04 and then nothing").error().code, "damaged")
      << "bytes that begin as a ZIP are read";

  // The skip comes after the checks that need no ZIP, so those run everywhere. From here on, an
  // empty result of `zipped_report_file` is a failure, not a missing program.
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 zips the report files (package python3)";
  const auto passing = tabrix::qvrr::report_file_testing::zipped_report_file(
      tabrix::qvrr::report_file_testing::report_file_of({typed_dataset(1, "Sales", named, "SELECT region FROM sales")}));
  ASSERT_TRUE(passing);
  EXPECT_TRUE(check_report_file_typed_texts(*passing));

  // The first dataset that fails gives the answer: "Sales" passes, "Costs" is named, and "Late",
  // with the same fault, is not mentioned. A refused statement keeps its own message and detail
  // behind the dataset's name. A gateway connection is refused like one without settings.
  struct Case {
    std::vector<tabrix::qvrr::ReportFileDataset> datasets;
    std::string outcome;
  } cases[] = {
      {{typed_dataset(1, "Sales", named, "SELECT 1"), typed_dataset(2, "Costs", unnamed, "SELECT 2"),
        typed_dataset(3, "Late", unnamed, "SELECT 3")},
       R"({"code":"textRefused","message":"Costs: a typed query text needs the database connection it reads."})"},
      {{typed_dataset(1, "Sales", named, "DELETE FROM sales")},
       R"({"code":"textRefused","message":"Sales: This query can't run here: it isn't a read. A typed query is one )"
       R"(read: a SELECT (or WITH), or an EXEC of a procedure.","detail":{"reason":null,"line":0,"statementKind":"delete"}})"},
      {{typed_dataset(1, "Sales", core::GatewayConnection{7, false}, "SELECT 1")},
       R"({"code":"textRefused","message":"Sales: a typed query text needs the database connection it reads."})"},
  };
  for (const Case& c : cases) {
    const auto bytes = tabrix::qvrr::report_file_testing::zipped_report_file(tabrix::qvrr::report_file_testing::report_file_of(c.datasets));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(approvals_outcome(check_report_file_typed_texts(*bytes)), c.outcome);
  }

  // A dataset whose query names a kept text, or reads a table, has no typed text to check.
  auto kept = typed_dataset(1, "Kept", unnamed, "");
  auto& source = std::get<core::QuerySource>(*kept.schema.binding.source);
  // The statement is absent and the id is set, so this is a kept text. Its DELETE and its missing
  // settings would each be refused if it were taken for a typed one, so passing shows that it was
  // skipped.
  source.query.text = core::QueryText{4, "Kept", std::nullopt, "DELETE FROM t", "h", {}};
  auto table = typed_dataset(2, "Table", unnamed, "");
  // Without a text the query reads a table; it too has no settings that could satisfy the check.
  std::get<core::QuerySource>(*table.schema.binding.source).query.text.reset();
  const auto untyped = tabrix::qvrr::report_file_testing::zipped_report_file(tabrix::qvrr::report_file_testing::report_file_of({kept, table}));
  ASSERT_TRUE(untyped);
  EXPECT_TRUE(check_report_file_typed_texts(*untyped));
}

}  // namespace typed_texts_test
}  // namespace qvr::desktop
