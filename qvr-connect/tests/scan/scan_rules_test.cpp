/*
 * Pins the scan rules from three sides: the content of the built-in document, what the reader
 * makes of short documents, and the lookup of a pattern by id. The built-in document is compared
 * with values written out here, so a change to a rule has to be made in both places. Its patterns
 * are addressed by position, which ties the table of rows and the later indexes to the document's
 * order. The reader's tests need no built-in data: they turn a text into a Rules value, or expect
 * no value at all.
 */
#include "qvr-connect/scan/scan_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr::connect {
namespace {

using Words = std::vector<std::string>;

TEST(ScanRules, BuiltInDocumentHoldsTheTenPatternsInOrderWithEveryList) {
  const Rules& rules = scan_rules();
  EXPECT_EQ(&rules, &scan_rules());  // read once, the same value afterwards
  EXPECT_EQ(rules.version, 1u);
  // Stops the test on a wrong count, because the loop and the fixed indexes below would read past
  // the end of a shorter list.
  ASSERT_EQ(rules.patterns.size(), 10u);

  struct Row {
    const char* id;
    const char* severity;
    // An optional without a value means that the document sets none, which the comparison tells
    // apart from an empty string or a zero.
    std::optional<std::string> review;
    std::optional<std::uint64_t> min_hex, min_run;
  };
  const Row rows[] = {
      {"stackedStatement", "refuse", {}, {}, {}}, {"commentTrick", "review", {}, {}, {}},
      {"dynamicSql", "refuse", "review", {}, {}}, {"tautology", "review", {}, {}, {}},
      {"unionProbe", "review", {}, {}, {}},       {"systemAccess", "refuse", {}, {}, {}},
      {"timing", "refuse", {}, {}, {}},           {"obfuscation", "refuse", {}, 4, 3},
      {"unparameterisedUserValue", "warn", {}, {}, {}}, {"writeInRead", "review", {}, {}, {}},
  };
  for (std::size_t i = 0; i < 10; ++i) {
    const Pattern& p = rules.patterns[i];
    EXPECT_EQ(p.id, rows[i].id);
    EXPECT_EQ(p.severity, rows[i].severity) << p.id;
    EXPECT_EQ(p.review_severity, rows[i].review) << p.id;
    EXPECT_EQ(p.min_hex_text, rows[i].min_hex) << p.id;
    EXPECT_EQ(p.min_char_run, rows[i].min_run) << p.id;
    EXPECT_FALSE(p.description.empty()) << p.id;
  }

  const Pattern& stacked = rules.patterns[0];
  // The preprocessor splits macro arguments at commas inside braces, so a list of several words
  // needs the extra parentheses around it; a list of one word does without them.
  EXPECT_EQ(stacked.keywords, (Words{"SELECT", "INSERT", "UPDATE", "DELETE", "DROP", "EXEC", "EXECUTE", "CREATE",
                                     "ALTER", "TRUNCATE", "GRANT", "REVOKE", "MERGE", "CALL", "DECLARE", "SHUTDOWN",
                                     "WAITFOR", "BEGIN", "COMMIT", "ROLLBACK"}));
  const Pattern& dynamic = rules.patterns[2];
  EXPECT_EQ(dynamic.words, Words{"SP_EXECUTESQL"});
  EXPECT_EQ(dynamic.sequences, std::vector<Words>{(Words{"EXECUTE", "IMMEDIATE"})});
  EXPECT_EQ(dynamic.concat_words, Words{"CONCAT"});
  EXPECT_EQ(dynamic.concat_operators, (Words{"+", "||"}));
  const Pattern& union_probe = rules.patterns[4];
  EXPECT_EQ(union_probe.words,
            (Words{"INFORMATION_SCHEMA", "PG_CATALOG", "ALL_TABLES", "ALL_TAB_COLUMNS", "ALL_USERS", "USER_TABLES",
                   "DBA_TABLES", "DBA_USERS", "SYSOBJECTS", "SYSCOLUMNS", "SYSDATABASES", "PG_TABLES", "PG_USER",
                   "PG_SHADOW", "PG_ROLES"}));
  EXPECT_EQ(union_probe.schemas, (Words{"SYS", "MYSQL"}));
  const Pattern& system = rules.patterns[5];
  EXPECT_EQ(system.words, (Words{"OPENROWSET", "OPENQUERY", "OPENDATASOURCE", "LOAD_FILE", "PG_READ_FILE",
                                 "PG_READ_BINARY_FILE", "PG_LS_DIR", "LO_IMPORT", "LO_EXPORT", "DBLINK", "DBLINK_EXEC",
                                 "UTL_HTTP", "UTL_FILE", "UTL_TCP", "UTL_SMTP", "DBMS_SCHEDULER", "DBMS_JAVA"}));
  EXPECT_EQ(system.prefixes, (Words{"XP_", "SP_OA"}));
  EXPECT_EQ(system.sequences, (std::vector<Words>{{"BULK", "INSERT"},
                                                  {"INTO", "OUTFILE"},
                                                  {"INTO", "DUMPFILE"},
                                                  {"COPY", "*", "PROGRAM"}}));
  EXPECT_EQ(system.object_keywords,
            (Words{"FROM", "JOIN", "INTO", "UPDATE", "USING", "EXEC", "EXECUTE", "CALL", "MERGE", "TABLE"}));
  EXPECT_EQ(system.clause_keywords,
            (Words{"WHERE", "GROUP", "ORDER", "HAVING", "UNION", "INTERSECT", "EXCEPT", "LIMIT", "FETCH", "OFFSET",
                   "WINDOW", "ON", "SET", "VALUES", "SELECT", "RETURNING", "FOR"}));
  const Pattern& timing = rules.patterns[6];
  EXPECT_EQ(timing.words, (Words{"PG_SLEEP", "PG_SLEEP_FOR", "PG_SLEEP_UNTIL"}));
  // Each inner list is one sequence, and punctuation is an entry of its own: SLEEP and the opening
  // parenthesis are two entries, DBMS_LOCK.SLEEP is three.
  EXPECT_EQ(timing.sequences, (std::vector<Words>{{"WAITFOR", "DELAY"},
                                                  {"WAITFOR", "TIME"},
                                                  {"SLEEP", "("},
                                                  {"BENCHMARK", "("},
                                                  {"DBMS_LOCK", ".", "SLEEP"},
                                                  {"DBMS_SESSION", ".", "SLEEP"}}));
  const Pattern& obfuscation = rules.patterns[7];
  EXPECT_EQ(obfuscation.words, (Words{"UNHEX", "FROM_BASE64"}));
  EXPECT_EQ(obfuscation.char_functions, (Words{"CHAR", "CHR", "NCHAR"}));
  EXPECT_EQ(obfuscation.cast_functions, (Words{"CAST", "CONVERT"}));

  // Members not listed for a pattern are absent from it.
  const auto list_count = [](const Pattern& p) {
    // A sequence counts as one however many words it has. A list newly added to Pattern must join
    // this sum, or the checks below will not see it.
    return p.keywords.size() + p.words.size() + p.prefixes.size() + p.sequences.size() + p.schemas.size() +
           p.object_keywords.size() + p.clause_keywords.size() + p.char_functions.size() + p.cast_functions.size() +
           p.concat_words.size() + p.concat_operators.size();
  };
  // These indexes are commentTrick, tautology, unparameterisedUserValue and writeInRead, which
  // carry no lists.
  for (const std::size_t bare : {1u, 3u, 8u, 9u}) EXPECT_EQ(list_count(rules.patterns[bare]), 0u) << bare;
  // The keywords compared above already number 20, so this total shows that the other lists of
  // stackedStatement are empty.
  EXPECT_EQ(list_count(stacked), 20u);
}

TEST(ScanRules, DocumentsThatRead) {
  struct Row {
    const char* text;
    Rules expected;
  };
  Pattern empty;
  Pattern capitals;
  // Severity is kept as written: a word in capitals is neither refused nor turned to lower case.
  capitals.severity = "REFUSE";
  Pattern thresholds;
  // The largest value that 64 bits hold; it has to be read exactly, without passing through a
  // floating-point number.
  thresholds.min_char_run = 18446744073709551615u;
  // Absent members keep their defaults, so "{}" gives version 0 and no patterns. Unknown members
  // are skipped whatever they hold, and null leaves an optional member without a value. An array
  // gives members by position: "[7]" is version 7, and in "[2,[["","REFUSE"]]]" the inner array
  // sets an empty id, then the severity.
  const Row rows[] = {
      {"{}", {}},
      {" {} \r\n\t", {}},
      {R"({"patterns":[{}]})", {0, {empty}}},
      {R"({"about":{"x":[1,null]},"version":4294967295,"patterns":[{"about":"x","other":[]}]})", {4294967295u, {empty}}},
      {R"({"patterns":[{"minHexText":null,"reviewSeverity":null}]})", {0, {empty}}},
      {R"({"patterns":[{"severity":"REFUSE"}]})", {0, {capitals}}},
      {R"({"patterns":[{"minCharRun":18446744073709551615}]})", {0, {thresholds}}},
      {R"([7])", {7, {}}},
      {R"([2,[["","REFUSE"]]])", {2, {capitals}}},
  };
  for (const Row& row : rows) {
    const auto read = read_scan_rules(row.text);
    // The value is dereferenced next, which is only valid when the read succeeded.
    ASSERT_TRUE(read.has_value()) << row.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, row.expected) << row.text;
  }
}

TEST(ScanRules, MalformedDocumentsFailWhole) {
  // One bad spot refuses the whole document. The rows cover repeated members, null for a string or
  // a list, numbers written as 1.0 or 1e0 where an integer is due, 4294967296 as one past 32 bits,
  // an array with one element too many, text after the end, and broken syntax inside a member that
  // would otherwise be skipped.
  for (const char* text : {
           R"({"version":1,"version":1})",
           R"({"patterns":[{"id":"a","id":"b"}]})",
           R"({"patterns":[{"keywords":null}]})",
           R"({"patterns":[{"keywords":["SELECT",1]}]})",
           R"({"patterns":[{"sequences":["SELECT"]}]})",
           R"({"patterns":[{"id":null}]})",
           R"({"version":4294967296})",
           R"({"version":-1})",
           R"({"version":1.0})",
           R"({"version":1e0})",
           R"({"version":"1"})",
           R"({"patterns":[{"minHexText":1.5}]})",
           R"({"patterns":[{"minHexText":-1}]})",
           R"({"patterns":[{"minCharRun":4.0}]})",
           R"({"patterns":{}})",
           R"({"patterns":null})",
           R"({} x)",
           R"({}{})",
           R"({"about":[1,}})",
           R"([1,[],3])",
           R"("rules")",
           "",
       }) {
    EXPECT_FALSE(read_scan_rules(text).has_value()) << text;
  }
}

TEST(ScanRules, MissingPatternReportsForReview) {
  const Pattern found = pattern_for(scan_rules(), "timing");
  EXPECT_EQ(found.severity, "refuse");
  EXPECT_EQ(found.words.size(), 3u);
  Pattern expected;
  expected.id = "Timing";  // ids compare byte for byte
  expected.severity = "review";
  // An unknown id still gives a usable pattern: it carries the id asked for, the severity "review"
  // and defaults elsewhere. The next line shows the same for rules that hold no patterns.
  EXPECT_EQ(pattern_for(scan_rules(), "Timing"), expected);
  EXPECT_EQ(pattern_for(Rules{}, "Timing"), expected);
}

}  // namespace
}  // namespace qvr::connect
