/*
 * Sorts one SQL statement into read, write, call or refused, working from its tokens and not from
 * a full parse. classify_sql_statement lexes the text, drops comments and a closing run of
 * semicolons, then hands the rest to one path for SQL Server and another for the other sources.
 * Each path finds the leading keyword behind any opening parentheses and runs scans over the same
 * token span. A scan that returns an optional verdict gives none when it has no objection, so the
 * first scan to object decides the reason and the line. Both paths need at least one token, which
 * the entry function ensures.
 */
#include "qvr-connect/text/statement_class.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "text/keywords.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

using tabrix::core::SourceType;

namespace {

using Tokens = std::span<const SqlToken>;

// The kind is tested as well as the text, so a token of another kind that holds the same
// characters does not match.
bool is_symbol(const SqlToken& token, std::string_view symbol) noexcept {
  return is_symbol_token(token.kind) && token.text == symbol;
}

bool is_name(const SqlToken& token) noexcept { return is_name_token(token.kind); }

// A word upper-cased as the rules compare it (full Unicode upper case); empty for any other token.
std::string upper_word(const SqlToken& token) {
  // The empty result equals no entry in the keyword lists, so a token that is not a word simply
  // fails those tests.
  if (token.kind != SqlTokenKind::Word) return {};
  // Full upper-casing can turn a letter outside ASCII into an ASCII one: U+017F, the long s,
  // becomes S, so a word that starts with it can still match SELECT.
  return tabrix::core::is_ascii(token.text) ? tabrix::core::ascii_upper(token.text)
                                            : tabrix::core::upper_case(token.text);
}

// The comparison is exact and the lists are in capitals, so the word must already be upper-cased.
bool in_list(std::string_view word, std::span<const std::string_view> list) noexcept {
  return std::ranges::find(list, word) != list.end();
}

// Moves `depth` by one for a "(" or a ")"; whether the token was one of them.
bool track_depth(const SqlToken& token, std::ptrdiff_t& depth) noexcept {
  // Nothing stops the depth at zero: a surplus ")" makes it negative, and callers compare it with
  // that in mind.
  if (is_symbol(token, "(")) {
    ++depth;
    return true;
  }
  if (is_symbol(token, ")")) {
    --depth;
    return true;
  }
  return false;
}

// The index just past the ")" that closes the "(" at `open`; none when it never closes.
std::optional<std::size_t> after_matching_paren(Tokens tokens, std::size_t open) noexcept {
  std::ptrdiff_t depth = 0;
  // The token at `open` must be the "(" itself, as it brings the depth to 1. For ( a ( b ) ) at
  // index 0 the depth runs 1, 2, 1, 0 and the result is 6, which may equal the token count.
  for (std::size_t i = open; i < tokens.size(); ++i)
    if (track_depth(tokens[i], depth) && depth == 0) return i + 1;
  return std::nullopt;
}

// Also the index of the first token that is not "(". It equals the token count when there is
// nothing else, so callers test for that before indexing.
std::size_t leading_parens(Tokens tokens) noexcept {
  std::size_t i = 0;
  while (i < tokens.size() && is_symbol(tokens[i], "(")) ++i;
  return i;
}

// Words taken as the start of a new statement when they stand outside parentheses. A word added
// here is refused in the body of every SQL Server statement unless second_statement has a branch
// that allows it. The array size must match the entries, since a missing one would leave an empty
// string that matches an empty word.
constexpr std::array<std::string_view, 34> kStatementKeywords = {
    "SELECT",    "INSERT", "UPDATE",   "DELETE",  "MERGE",    "EXEC",  "EXECUTE", "WITH",  "DECLARE",
    "SET",       "CREATE", "ALTER",    "DROP",    "TRUNCATE", "GRANT", "REVOKE",  "DENY",  "USE",
    "BEGIN",     "COMMIT", "ROLLBACK", "WAITFOR", "IF",       "WHILE", "RETURN",  "PRINT", "THROW",
    "RAISERROR", "BULK",   "BACKUP",   "RESTORE", "DBCC",     "KILL",  "SHUTDOWN"};

// Once one of these words is met, a later comma no longer separates table names: in FROM a, b
// ORDER BY x, y the first comma is followed by a name to test and the second is not.
constexpr std::array<std::string_view, 17> kFromListEnds = {
    "ON",     "FOR",    "SET",    "WHEN",   "WHERE",  "GROUP",  "ORDER",  "UNION",    "FETCH",
    "HAVING", "EXCEPT", "OPTION", "VALUES", "SELECT", "OUTPUT", "OFFSET", "INTERSECT"};

// The token right after one of these is tested as a table name by linked_server_name.
constexpr std::array<std::string_view, 7> kNameIntroducers = {"FROM",  "JOIN",  "INTO", "UPDATE",
                                                              "USING", "MERGE", "TABLE"};

// Matched as bare words by classify_other, whether or not a "(" follows.
constexpr std::array<std::string_view, 7> kFileFunctions = {
    "PG_LS_DIR", "LO_IMPORT", "LO_EXPORT", "LOAD_FILE", "PG_READ_FILE", "PG_READ_BINARY_FILE", "PG_STAT_FILE"};

// The token before `index`, passing over "(" tokens; none at the start.
const SqlToken* token_before(Tokens tokens, std::size_t index) noexcept {
  // Skipping "(" lets a parenthesised operand see its operator: in (SELECT 1) UNION (SELECT 2) the
  // token before the second SELECT is UNION.
  while (index > 0) {
    --index;
    if (!is_symbol(tokens[index], "(")) return &tokens[index];
  }
  return nullptr;
}

// SQL Server: a statement keyword met at the statement's own depth that does not continue the
// statement starts a second one.
std::optional<StatementClass> second_statement(Tokens tokens, std::size_t main, std::string_view verb) {
  const bool is_update = verb == "update";
  const bool is_insert = verb == "insert";
  const bool is_merge = verb == "merge";
  bool update_set_seen = false;
  bool insert_select_seen = false;
  // Scanning starts after the main keyword, so the parentheses opened before it have to be counted
  // in. Bodies in a WITH list are balanced and add nothing.
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(leading_parens(tokens));
  const std::ptrdiff_t start_depth = depth;
  for (std::size_t i = main + 1; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    if (track_depth(token, depth)) continue;
    // Only deeper tokens are passed over, as they belong to subqueries. Shallower ones are still
    // tested: in (SELECT 1) DELETE FROM t the start depth is 1, and DELETE at depth 0 is caught.
    if (depth > start_depth || token.kind != SqlTokenKind::Word) continue;
    const std::string word = upper_word(token);
    if (!in_list(word, kStatementKeywords)) continue;
    const SqlToken* before = token_before(tokens, i);
    bool allowed = false;
    if (word == "SET") {
      // An UPDATE owns exactly one SET, so a second one counts as a new statement. In a MERGE, SET
      // is accepted only straight after UPDATE, as in THEN UPDATE SET.
      if (is_update && !update_set_seen) {
        update_set_seen = true;
        allowed = true;
      } else if (is_merge && before != nullptr && token_is_keyword(*before, "update")) {
        allowed = true;
      }
    } else if (word == "SELECT") {
      // The set operator is tested first, so a SELECT that follows one does not use up the single
      // SELECT an INSERT may take as its source. In INSERT INTO t SELECT a FROM b SELECT 1 the
      // second SELECT is refused.
      if (before != nullptr && is_set_operator_word(*before)) {
        allowed = true;
      } else if (is_insert && !insert_select_seen) {
        insert_select_seen = true;
        allowed = true;
      }
    } else if (word == "INSERT" || word == "UPDATE" || word == "DELETE") {
      // These verbs continue a statement only as the action of a MERGE branch, directly after
      // THEN.
      allowed = is_merge && before != nullptr && token_is_keyword(*before, "then");
    }
    // A keyword with no branch above leaves `allowed` false, so SELECT 1 DROP TABLE t is refused
    // at the line of DROP.
    if (!allowed) return refused_verdict("multipleStatements", token.line);
  }
  return std::nullopt;
}

// Depth is ignored here, so these words are also found inside subqueries and WITH bodies.
std::optional<StatementClass> outside_data(Tokens tokens) {
  for (const SqlToken& token : tokens) {
    if (token_is_any_keyword(token, {"openrowset", "openquery", "opendatasource"}))
      return refused_verdict("externalData", token.line);
    if (token_is_keyword(token, "waitfor")) return refused_verdict("waitfor", token.line);
  }
  return std::nullopt;
}

// Refuses a table name with two or more dots, so db.dbo.t is refused like srv.db.dbo.t, while
// dbo.t passes. Names are looked for after an introducing word and after each comma of an open
// FROM list.
std::optional<StatementClass> linked_server_name(Tokens tokens) {
  // The depths of the FROM lists still open, innermost last: a list stays open across a
  // subquery in it, so the names after the subquery are tested too.
  std::vector<std::ptrdiff_t> open_lists;
  std::ptrdiff_t depth = 0;
  const auto test_name_at = [&](std::size_t index) -> std::optional<StatementClass> {
    if (index < tokens.size() && count_name_dots(tokens, index) >= 2)
      return refused_verdict("linkedServer", tokens[index].line);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    // Leaving a subquery drops the lists opened inside it and puts the outer one back on top. In
    // FROM a, (SELECT x FROM b) c, d.e.f the inner list at depth 1 goes at the ")", so the last
    // comma matches the outer list at depth 0 and d.e.f is tested.
    if (track_depth(token, depth)) {
      while (!open_lists.empty() && open_lists.back() > depth) open_lists.pop_back();
      continue;
    }
    if (is_symbol(token, ",")) {
      // Depths must be equal: the comma in FROM f(a, b) is at depth 1 while the list is at 0, so b
      // is not taken for a table.
      if (!open_lists.empty() && open_lists.back() == depth) {
        if (auto refused = test_name_at(i + 1)) return refused;
      }
      continue;
    }
    if (token.kind != SqlTokenKind::Word) continue;
    const std::string word = upper_word(token);
    // Only lists at this depth or deeper are closed, so a WHERE inside a subquery leaves the outer
    // FROM list open.
    if (in_list(word, kFromListEnds)) {
      while (!open_lists.empty() && open_lists.back() >= depth) open_lists.pop_back();
    }
    if (in_list(word, kNameIntroducers)) {
      if (auto refused = test_name_at(i + 1)) return refused;
      // Only these two words open a list in which commas bring further names. Popping before the
      // push keeps at most one list per depth, with depths rising towards the back.
      if (word == "FROM" || word == "JOIN") {
        while (!open_lists.empty() && open_lists.back() >= depth) open_lists.pop_back();
        open_lists.push_back(depth);
      }
    }
  }
  return std::nullopt;
}

std::optional<StatementClass> sql_server_select_into(Tokens tokens, std::size_t main) {
  // Counting starts at the main keyword, not at the first token, so the SELECT in (SELECT a INTO t
  // FROM b) is at depth 0 and its INTO is found.
  std::ptrdiff_t depth = 0;
  for (std::size_t i = main; i < tokens.size(); ++i) {
    if (!track_depth(tokens[i], depth) && depth == 0 && token_is_keyword(tokens[i], "into"))
      return refused_verdict("selectInto", tokens[i].line);
  }
  return std::nullopt;
}

StatementClass classify_sql_server(Tokens tokens) {
  // Starts at 1, so a GO in first place is left to the keyword tests below, which end in
  // "unparsed".
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (token_is_keyword(tokens[i], "go")) return refused_verdict("multipleStatements", tokens[i].line);

  const std::size_t first = leading_parens(tokens);
  if (first == tokens.size()) return refused_verdict("unparsed", tokens.front().line);
  const SqlToken& first_word = tokens[first];
  if (first_word.kind != SqlTokenKind::Word) return refused_verdict("unparsed", first_word.line);

  std::size_t main = first;
  // A leading WITH only introduces the statement; the verdict rests on the verb after the list, so
  // `main` moves there.
  if (token_is_keyword(first_word, "with")) {
    const std::optional<std::size_t> found = find_cte_main_statement(tokens, first + 1);
    if (!found) return refused_verdict("unparsed", first_word.line);
    main = *found;
  }
  const std::string keyword = upper_word(tokens[main]);
  if (keyword == "SELECT" || keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "MERGE") {
    std::string verb = tabrix::core::lower_case(keyword);
    // The order settles which reason is reported when several apply: SELECT 1 WAITFOR gives
    // "multipleStatements" here, before outside_data would give "waitfor".
    if (auto refused = second_statement(tokens, main, verb)) return *refused;
    if (auto refused = outside_data(tokens)) return *refused;
    if (auto refused = linked_server_name(tokens)) return *refused;
    if (keyword == "SELECT") {
      if (auto refused = sql_server_select_into(tokens, main)) return *refused;
      return accepted_verdict(StatementKind::Read, std::move(verb));
    }
    return accepted_verdict(StatementKind::Write, std::move(verb));
  }
  if (keyword == "EXEC" || keyword == "EXECUTE") return classify_exec_statement(tokens, main);

  // From here on everything is refused, and the keyword only picks the reason. A WITH statement
  // cannot get this far, because find_cte_main_statement returns only the five verbs handled
  // above.
  const std::size_t line = first_word.line;
  if (keyword == "IF" || keyword == "TRY" || keyword == "WHILE" || keyword == "DECLARE")
    return refused_verdict("block", line);
  if (keyword == "BEGIN") {
    // BEGIN alone counts as a transaction; otherwise the next token decides between a transaction
    // and a block.
    const bool transaction = first + 1 == tokens.size() || is_transaction_word(tokens[first + 1]);
    return refused_verdict(transaction ? "transaction" : "block", line);
  }
  if (keyword == "SAVE" || keyword == "COMMIT" || keyword == "ROLLBACK") return refused_verdict("transaction", line);
  if (keyword == "SET") return refused_verdict("set", line);
  if (keyword == "USE") return refused_verdict("use", line);
  if (keyword == "CREATE" || keyword == "ALTER" || keyword == "DROP" || keyword == "TRUNCATE")
    return refused_verdict("ddl", line);
  if (keyword == "GRANT" || keyword == "REVOKE" || keyword == "DENY") return refused_verdict("grant", line);
  if (keyword == "BULK") return refused_verdict("externalData", line);
  if (keyword == "WAITFOR") return refused_verdict("waitfor", line);
  // Unlisted keywords such as PRINT end here, so an unknown statement is refused and not let
  // through.
  return refused_verdict("unparsed", line);
}

// PostgreSQL's row-locking clauses: FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE, FOR KEY SHARE.
bool has_row_locking_clause(Tokens tokens) noexcept {
  // The bound stops one short of the end because each step looks at a pair of tokens. Depth is
  // ignored, so a locking clause in a subquery counts too.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (token_is_keyword(tokens[i], "for") && token_is_any_keyword(tokens[i + 1], {"update", "share", "no", "key"}))
      return true;
  }
  return false;
}

StatementClass classify_other(SourceType source, Tokens tokens) {
  const std::size_t first = leading_parens(tokens);
  if (first == tokens.size() || tokens[first].kind != SqlTokenKind::Word)
    return refused_verdict("unclassified", tokens.front().line);

  // Runs over all tokens before the verb is looked at, so a file function inside an otherwise
  // accepted INSERT or SELECT still leads to a refusal.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    if (token.kind != SqlTokenKind::Word) continue;
    // Both words are needed here. A statement that merely begins with EXECUTE gets the same reason
    // later from statement_kind_word.
    if (token_is_keyword(token, "execute") && i + 1 < tokens.size() && token_is_keyword(tokens[i + 1], "immediate"))
      return refused_verdict("dynamicSql", token.line);
    if (in_list(upper_word(token), kFileFunctions)) return refused_verdict("fileAccess", token.line);
  }

  const SqlToken& first_word = tokens[first];
  const std::string keyword = upper_word(first_word);
  if (keyword == "WITH" || keyword == "SELECT") {
    std::string verb = keyword == "WITH" ? "with" : "select";
    // Comes before the INTO test, so a WITH that holds a write keyword is accepted as a write
    // whether or not it has an INTO.
    if (keyword == "WITH" && has_write_keyword(tokens)) return accepted_verdict(StatementKind::Write, std::move(verb));
    if (const SqlToken* into = find_into_keyword(tokens)) return refused_verdict("selectInto", into->line);
    // Row locks make the statement a write even though its verb stays "select" or "with".
    if (source == SourceType::PostgreSql && has_row_locking_clause(tokens))
      return accepted_verdict(StatementKind::Write, std::move(verb));
    return accepted_verdict(StatementKind::Read, std::move(verb));
  }
  // CALL is reported as a write; the Call kind comes only from classify_exec_statement.
  if (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "MERGE" || keyword == "CALL")
    return accepted_verdict(StatementKind::Write, tabrix::core::lower_case(keyword));
  if (keyword == "REPLACE" && source == SourceType::MySql) return accepted_verdict(StatementKind::Write, "replace");
  // Must come before the table lookup, which lists BEGIN under "transaction" for the other
  // sources.
  if (keyword == "BEGIN" && source == SourceType::Oracle) return refused_verdict("block", first_word.line);
  const std::optional<std::string_view> kind = statement_kind_word(keyword);
  return refused_verdict(std::string(kind.value_or("unclassified")), first_word.line);
}

}  // namespace

StatementClass accepted_verdict(StatementKind kind, std::string verb) {
  return StatementClass{.kind = kind, .verb = std::move(verb), .reason = {}, .line = 0};
}

StatementClass refused_verdict(std::string reason, std::size_t line) {
  return StatementClass{.kind = StatementKind::Refused, .verb = {}, .reason = std::move(reason), .line = line};
}

// Expects the keyword in capitals. The result views a string literal, so it stays valid after the
// call; none means that no group lists the word.
std::optional<std::string_view> statement_kind_word(std::string_view keyword) noexcept {
  struct KindWords {
    std::string_view reason;
    std::span<const std::string_view> keywords;
  };
  static constexpr std::array<std::string_view, 5> kDynamic = {"DO", "EXEC", "EXECUTE", "PREPARE", "DEALLOCATE"};
  static constexpr std::array<std::string_view, 9> kTransaction = {"XA",     "END",     "BEGIN",    "START",    "ABORT",
                                                                   "COMMIT", "RELEASE", "ROLLBACK", "SAVEPOINT"};
  static constexpr std::array<std::string_view, 2> kSet = {"SET", "RESET"};
  static constexpr std::array<std::string_view, 1> kUse = {"USE"};
  static constexpr std::array<std::string_view, 6> kDdl = {"DROP", "ALTER", "CREATE", "RENAME", "COMMENT", "TRUNCATE"};
  static constexpr std::array<std::string_view, 2> kGrant = {"GRANT", "REVOKE"};
  static constexpr std::array<std::string_view, 1> kBlock = {"DECLARE"};
  static constexpr std::array<std::string_view, 26> kAdministrative = {
      "COPY",    "LOAD",    "LOCK",    "KILL",     "SHOW",     "FLUSH",     "AUDIT",     "PURGE",     "VACUUM",
      "UNLOCK",  "LISTEN",  "NOTIFY",  "IMPORT",   "ANALYZE",  "CLUSTER",   "REINDEX",   "INSTALL",   "HANDLER",
      "DISCARD", "REFRESH", "NOAUDIT", "SHUTDOWN", "SECURITY", "UNINSTALL", "FLASHBACK", "CHECKPOINT"};
  // No keyword is in two groups, so the row order does not affect the result. The rows hold spans
  // over the arrays above, which therefore need static storage for the table to be constexpr.
  static constexpr std::array<KindWords, 8> kTable = {{
      {"dynamicSql", kDynamic},
      {"transaction", kTransaction},
      {"set", kSet},
      {"use", kUse},
      {"ddl", kDdl},
      {"grant", kGrant},
      {"block", kBlock},
      {"administrative", kAdministrative},
  }};
  for (const KindWords& row : kTable)
    if (in_list(keyword, row.keywords)) return row.reason;
  return std::nullopt;
}

StatementClass classify_exec_statement(Tokens tokens, std::size_t exec_index) {
  const std::size_t line = tokens[exec_index].line;
  std::size_t i = exec_index + 1;
  if (i >= tokens.size()) return refused_verdict("unparsed", line);
  const SqlToken& next = tokens[i];
  // A parenthesis, string or variable after EXEC means that the text alone does not name the
  // procedure to run.
  if (is_symbol(next, "(") || next.kind == SqlTokenKind::StringLiteral || next.kind == SqlTokenKind::Parameter ||
      next.kind == SqlTokenKind::SystemVariable)
    return refused_verdict("dynamicSql", line);
  if (!is_name(next)) return refused_verdict("unclassified", line);

  std::string_view last_part = next.value;
  std::size_t dots = 0;
  ++i;
  // A part may be left out: db..p counts two dots and ends with `last_part` equal to p. After the
  // loop `i` is at the first argument.
  while (i < tokens.size() && is_symbol(tokens[i], ".")) {
    ++dots;
    ++i;
    if (i < tokens.size() && is_name(tokens[i])) {
      last_part = tokens[i].value;
      ++i;
    }
  }
  if (tabrix::core::equal_ignoring_ascii_case(last_part, "sp_executesql")) return refused_verdict("dynamicSql", line);
  // Tested on the last part and before the dots, so master.dbo.xp_x is reported as
  // "extendedProcedure" and not as "linkedServer".
  if (last_part.size() >= 3 && tabrix::core::equal_ignoring_ascii_case(last_part.substr(0, 3), "xp_"))
    return refused_verdict("extendedProcedure", line);
  if (dots >= 2) return refused_verdict("linkedServer", line);

  std::ptrdiff_t depth = 0;
  // Scans the arguments outside parentheses. EXEC p 1 SELECT 2 is refused at SELECT, because a
  // procedure call has no clause that begins with a statement keyword.
  for (; i < tokens.size(); ++i) {
    const SqlToken& token = tokens[i];
    if (!track_depth(token, depth) && depth == 0 && token.kind == SqlTokenKind::Word) {
      if (token_is_keyword(token, "at")) return refused_verdict("linkedServer", token.line);
      if (in_list(upper_word(token), kStatementKeywords)) return refused_verdict("multipleStatements", token.line);
    }
  }
  return accepted_verdict(StatementKind::Call, "exec");
}

// `index` is the token just past WITH, and each turn of the loop consumes one name, optional
// column list, AS and body. For WITH a (x) AS (SELECT 1) SELECT, `i` goes from 1 to 5 after the
// columns and to 10 after the body, where the main SELECT stands. Any other shape gives none,
// which the caller turns into "unparsed".
std::optional<std::size_t> find_cte_main_statement(Tokens tokens, std::size_t index) {
  std::size_t i = index;
  while (true) {
    // XMLNAMESPACES also follows WITH but declares prefixes, not a query, so it is not read as a
    // name.
    if (i >= tokens.size() || !is_name(tokens[i]) || token_is_keyword(tokens[i], "xmlnamespaces")) return std::nullopt;
    ++i;
    if (i < tokens.size() && is_symbol(tokens[i], "(")) {
      const std::optional<std::size_t> after = after_matching_paren(tokens, i);
      if (!after) return std::nullopt;
      i = *after;
    }
    if (i + 1 >= tokens.size() || !token_is_keyword(tokens[i], "as") || !is_symbol(tokens[i + 1], "("))
      return std::nullopt;
    const std::optional<std::size_t> after_body = after_matching_paren(tokens, i + 1);
    if (!after_body) return std::nullopt;
    i = *after_body;
    if (i >= tokens.size()) return std::nullopt;
    if (is_symbol(tokens[i], ",")) {
      ++i;
      continue;
    }
    // The verb must follow the last body directly; a "(" in front of it gives none.
    if (token_is_any_keyword(tokens[i], {"delete", "insert", "select", "update", "merge"})) return i;
    return std::nullopt;
  }
}

// For db..t the name ends at offset 2, the dots start at 2 and 3, and t starts at 4, so the result
// is 2 despite the missing middle part. A token that is not a name gives 0.
std::size_t count_name_dots(Tokens tokens, std::size_t index) noexcept {
  if (index >= tokens.size() || !is_name(tokens[index])) return 0;
  std::size_t dots = 0;
  std::size_t previous_end = tokens[index].end;
  std::size_t i = index + 1;
  while (i < tokens.size() && is_symbol(tokens[i], ".") && tokens[i].start == previous_end) {
    ++dots;
    previous_end = tokens[i].end;
    ++i;
    if (i < tokens.size() && is_name(tokens[i]) && tokens[i].start == previous_end) {
      previous_end = tokens[i].end;
      ++i;
    }
  }
  return dots;
}

// A token holds a character at least, so only nesting stops the lexer within the length limit.
static_assert(kMaxSqlTokens >= kMaxClassifiedTextChars);

StatementClass classify_sql_statement(SourceType source, std::string_view text) {
  // Handled before the lexer runs, so there is no token to take a line from and 0 is reported.
  if (tabrix::core::is_blank(text)) return refused_verdict("empty", 0);
  if (tabrix::core::char_count(text) > kMaxClassifiedTextChars) return refused_verdict("unclassified", 0);

  SqlLex lex = lex_sql_text(source, text);
  if (lex.error) {
    // Past the lexer's bounds the rest of the text is unread, as a text over the length limit is.
    if (lex.error->kind == SqlLexErrorKind::TooLarge) return refused_verdict("unclassified", lex.error->line);
    return refused_verdict("unterminated", lex.error->line);
  }
  // Has to run before comments are dropped below, or a flagged comment token would be gone before
  // it could be refused.
  if (source != SourceType::SqlServer) {
    for (const SqlToken& token : lex.tokens)
      if (token.executable) return refused_verdict("executableComment", token.line);
  }

  // With comments gone, tests on neighbouring tokens, such as FOR followed by UPDATE, see the
  // words side by side. The tokens are moved out, so lex.tokens must not be read after this loop.
  std::vector<SqlToken> tokens;
  tokens.reserve(lex.tokens.size());
  for (SqlToken& token : lex.tokens)
    if (!is_comment_token(token.kind)) tokens.push_back(std::move(token));

  // Finds the first run of semicolons and whatever follows it. SELECT 1;; passes and loses both,
  // while SELECT 1; SELECT 2 is refused at the line of the second SELECT. A leading semicolon
  // before a statement is refused in the same way. Without any semicolon both iterators are the
  // end and the erase does nothing.
  const auto semicolon = std::ranges::find_if(tokens, [](const SqlToken& token) { return is_symbol(token, ";"); });
  const auto after_run =
      std::find_if(semicolon, tokens.end(), [](const SqlToken& token) { return !is_symbol(token, ";"); });
  if (after_run != tokens.end()) return refused_verdict("multipleStatements", after_run->line);
  tokens.erase(semicolon, tokens.end());
  // Reached by text made up only of comments or semicolons. Both classifiers call tokens.front(),
  // so an empty list must not get past this point.
  if (tokens.empty()) return refused_verdict("empty", 0);

  return source == SourceType::SqlServer ? classify_sql_server(tokens) : classify_other(source, tokens);
}

}  // namespace qvr::connect
