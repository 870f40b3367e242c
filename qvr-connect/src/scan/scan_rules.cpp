/*
 * Holds the scanner's rules as JSON text and turns them into Rules and Pattern values. The field
 * tables tie JSON keys to struct members, and the json_form overloads give those tables to the
 * JSON reader. scan_rules parses the built-in text on first use and then returns the same object;
 * pattern_for picks a single pattern out of it by id. A detector's lists are therefore changed in
 * the text, while a new kind of list needs a member and a table entry too.
 */
#include "qvr-connect/scan/scan_rules.hpp"

#include <cstdio>
#include <cstdlib>

namespace qvr::connect {

namespace json = tabrix::core::json;

namespace {

constexpr json::FieldForm kPatternFields[] = {
    json::field<&Pattern::id>("id").defaulted(),
    json::field<&Pattern::severity>("severity").defaulted(),
    json::field<&Pattern::review_severity>("reviewSeverity"),
    json::field<&Pattern::description>("description").defaulted(),
    json::field<&Pattern::keywords>("keywords").defaulted(),
    json::field<&Pattern::words>("words").defaulted(),
    json::field<&Pattern::prefixes>("prefixes").defaulted(),
    json::field<&Pattern::sequences>("sequences").defaulted(),
    json::field<&Pattern::schemas>("schemas").defaulted(),
    json::field<&Pattern::object_keywords>("objectKeywords").defaulted(),
    json::field<&Pattern::clause_keywords>("clauseKeywords").defaulted(),
    json::field<&Pattern::char_functions>("charFunctions").defaulted(),
    json::field<&Pattern::cast_functions>("castFunctions").defaulted(),
    json::field<&Pattern::min_hex_text>("minHexText"),
    json::field<&Pattern::min_char_run>("minCharRun"),
    json::field<&Pattern::concat_words>("concatWords").defaulted(),
    json::field<&Pattern::concat_operators>("concatOperators").defaulted(),
};
// At namespace scope the form and its field table live as long as the process, which lets
// json_form return a reference to it.
constexpr json::RecordForm kPattern{"struct Pattern", kPatternFields};

// The text's "about" key has no entry here, so its prose never reaches a Rules value. The elements
// of "patterns" are Pattern records, described by the table above.
constexpr json::FieldForm kRulesFields[] = {
    json::field<&Rules::version>("version").defaulted(),
    json::field<&Rules::patterns>("patterns").defaulted(),
};
constexpr json::RecordForm kRules{"struct Rules", kRulesFields};

// The scanner's whole vocabulary. Raise "version" with every change of a rule: saved query texts
// keep the version they were judged under.
constexpr std::string_view kBuiltInRules = R"json({
  "about": "Each pattern's detector is fixed in code and finds its pattern by id; the lists and thresholds here are its data. Words and sequences compare case-insensitively with the tokens outside strings and comments; \"*\" in a sequence matches any run of tokens, none included. Raise version with every change of a rule.",
  "version": 1,
  "patterns": [
    {
      "id": "stackedStatement",
      "severity": "refuse",
      "description": "A second statement after a semicolon, or one hidden after a semicolon in a comment or string.",
      "keywords": ["SELECT", "INSERT", "UPDATE", "DELETE", "DROP", "EXEC", "EXECUTE", "CREATE", "ALTER", "TRUNCATE",
                   "GRANT", "REVOKE", "MERGE", "CALL", "DECLARE", "SHUTDOWN", "WAITFOR", "BEGIN", "COMMIT", "ROLLBACK"]
    },
    {
      "id": "commentTrick",
      "severity": "review",
      "description": "A comment that cuts off part of a statement (holding a quote or a condition), a */ with no opener, a nested or unterminated block comment."
    },
    {
      "id": "dynamicSql",
      "severity": "refuse",
      "reviewSeverity": "review",
      "description": "Text run as SQL (EXEC(...), EXEC @variable, sp_executesql, EXECUTE IMMEDIATE, PREPARE ... FROM) is refused; a LIKE pattern built by concatenating a parameter is reviewed.",
      "words": ["SP_EXECUTESQL"],
      "sequences": [["EXECUTE", "IMMEDIATE"]],
      "concatWords": ["CONCAT"],
      "concatOperators": ["+", "||"]
    },
    {
      "id": "tautology",
      "severity": "review",
      "description": "A comparison that is always true joined with OR (OR 1=1, OR 'a'='a', OR @p = @p, WHERE 1=1 OR). WHERE 1=1 AND ... alone is not a finding."
    },
    {
      "id": "unionProbe",
      "severity": "review",
      "description": "A UNION SELECT that reads the system catalog, selects literals from DUAL, or starts with NULL, NULL.",
      "words": ["INFORMATION_SCHEMA", "PG_CATALOG", "ALL_TABLES", "ALL_TAB_COLUMNS", "ALL_USERS", "USER_TABLES",
                "DBA_TABLES", "DBA_USERS", "SYSOBJECTS", "SYSCOLUMNS", "SYSDATABASES", "PG_TABLES", "PG_USER",
                "PG_SHADOW", "PG_ROLES"],
      "schemas": ["SYS", "MYSQL"]
    },
    {
      "id": "systemAccess",
      "severity": "refuse",
      "description": "Operating system, file, network or other-database access: extended procedures, OPENROWSET / OPENQUERY, BULK INSERT, COPY ... PROGRAM, file functions, UTL_HTTP, DBMS_SCHEDULER, a three- or four-part object name, an Oracle database link.",
      "words": ["OPENROWSET", "OPENQUERY", "OPENDATASOURCE", "LOAD_FILE", "PG_READ_FILE", "PG_READ_BINARY_FILE",
                "PG_LS_DIR", "LO_IMPORT", "LO_EXPORT", "DBLINK", "DBLINK_EXEC", "UTL_HTTP", "UTL_FILE", "UTL_TCP",
                "UTL_SMTP", "DBMS_SCHEDULER", "DBMS_JAVA"],
      "prefixes": ["XP_", "SP_OA"],
      "sequences": [["BULK", "INSERT"], ["INTO", "OUTFILE"], ["INTO", "DUMPFILE"], ["COPY", "*", "PROGRAM"]],
      "objectKeywords": ["FROM", "JOIN", "INTO", "UPDATE", "USING", "EXEC", "EXECUTE", "CALL", "MERGE", "TABLE"],
      "clauseKeywords": ["WHERE", "GROUP", "ORDER", "HAVING", "UNION", "INTERSECT", "EXCEPT", "LIMIT", "FETCH",
                         "OFFSET", "WINDOW", "ON", "SET", "VALUES", "SELECT", "RETURNING", "FOR"]
    },
    {
      "id": "timing",
      "severity": "refuse",
      "description": "A deliberate delay: WAITFOR DELAY / TIME, pg_sleep, SLEEP(, BENCHMARK(, DBMS_LOCK.SLEEP.",
      "words": ["PG_SLEEP", "PG_SLEEP_FOR", "PG_SLEEP_UNTIL"],
      "sequences": [["WAITFOR", "DELAY"], ["WAITFOR", "TIME"], ["SLEEP", "("], ["BENCHMARK", "("],
                    ["DBMS_LOCK", ".", "SLEEP"], ["DBMS_SESSION", ".", "SLEEP"]]
    },
    {
      "id": "obfuscation",
      "severity": "refuse",
      "description": "Text spelled so it cannot be read: three or more CHAR() / CHR() / NCHAR() calls joined (CHAR(13) + CHAR(10) is not a finding), a 0x or X'' literal that spells text, UNHEX / FROM_BASE64, a hex literal cast to text, a keyword split by a comment, %XX escapes.",
      "words": ["UNHEX", "FROM_BASE64"],
      "charFunctions": ["CHAR", "CHR", "NCHAR"],
      "castFunctions": ["CAST", "CONVERT"],
      "minHexText": 4,
      "minCharRun": 3
    },
    {
      "id": "unparameterisedUserValue",
      "severity": "warn",
      "description": "A literal compared with a column while a declared parameter is not used anywhere: the value was probably meant to be the parameter."
    },
    {
      "id": "writeInRead",
      "severity": "review",
      "description": "A read text that selects INTO something or calls an object the data source approves as a writer."
    }
  ]
}
)json";

// The first call parses the text, so a mistake in the JSON shows when the rules are first asked
// for, not at compile time. Later calls return the same object without parsing.
const Rules& built_in_rules() {
  // A function-local static is the process's one-time initialiser: one caller reads, callers that
  // arrive meanwhile wait, and the value never changes afterwards.
  static const Rules rules = [] {
    // Left non-const so that the parsed rules, with all their strings and lists, can be moved out
    // below instead of copied.
    auto read = read_scan_rules(kBuiltInRules);
    if (!read) {
      // Text that cannot be read ends the process, with the reader's message on stderr. Going on
      // with empty rules would give every detector a pattern without lists, and most texts would
      // pass without a finding.
      std::fprintf(stderr, "the injection rules are built in: %s\n", read.error().to_string().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return rules;
}

}  // namespace

// The type_identity argument is an empty tag that selects the overload by type, so a form can be
// had without a Pattern or Rules object at hand.
const json::RecordForm& json_form(std::type_identity<Pattern>) { return kPattern; }
const json::RecordForm& json_form(std::type_identity<Rules>) { return kRules; }

// Failure comes back as a value, leaving the choice to the caller; built_in_rules answers it by
// aborting. Nothing here checks that the ids the detectors ask for are present, as pattern_for
// deals with a missing one.
std::expected<Rules, json::Error> read_scan_rules(std::string_view text) { return json::read_json_text<Rules>(text); }

// The reference stays valid for the rest of the process, so callers may keep it. This is the way
// in from outside, since built_in_rules is local to this source.
const Rules& scan_rules() { return built_in_rules(); }

// Ids compare exactly, case included, and the first of two equal ids wins. The result is a copy,
// so it stays usable whatever happens to the rules. The search is linear, which costs little
// because resolve_scan_patterns does it once for the built-in rules.
Pattern pattern_for(const Rules& rules, std::string_view id) {
  for (const Pattern& pattern : rules.patterns)
    if (pattern.id == id) return pattern;
  Pattern missing;
  missing.id = std::string(id);
  missing.severity = "review";
  return missing;
}

}  // namespace qvr::connect
