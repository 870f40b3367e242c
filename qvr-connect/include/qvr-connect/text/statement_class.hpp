#pragma once
// Whether a query text that a user wrote for a source database is exactly one statement of a kind
// the connector may run, and which: a read, a write, or (SQL Server) a procedure call whose effect
// cannot be seen from the text. Texts are classified before they are approved or run; callers take
// a `Read` or a `Call` where a read is wanted and a `Write` or a `Call` where a write is wanted, and
// refuse everything else with the reason word (or "a {verb} statement") in their own message.
//
// The classifier looks only at the lexer's significant tokens (sql_lexer.hpp), so quoted names,
// strings and comments never count as keywords (keywords.hpp). It does not parse: it is a strict
// filter that refuses what its few rules do not recognise, and it cannot see what a function or a
// procedure does (a SELECT of nextval writes; an EXEC may do anything). Reads also run in read-only
// sessions, so the classifier is one gate of several.
//
// SQL Server gets stricter rules: Transact-SQL needs no semicolon between statements, so every
// statement keyword at the statement's own depth is a second statement unless it continues this
// one (UPDATE … SET, INSERT … SELECT, UNION SELECT, MERGE … THEN INSERT); a table hint written
// «WITH (NOLOCK)» is therefore refused as "multipleStatements" too. Names of three or four parts
// (another database or server), EXEC of a string, a variable, sp_executesql or an xp_ procedure,
// OPENROWSET and its kin, WAITFOR and "GO" are refused.
//
// On PostgreSQL a SELECT with a row-locking clause (FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE,
// FOR KEY SHARE) is a `Write`: it locks rows, and the server refuses it in a read-only transaction
// (SQLSTATE 25006) as it refuses any write.
//
// Every outcome is a value; nothing throws. Pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The class numbers are those the approvals store.
enum class StatementKind : std::uint8_t {
  Read = 0,     ///< only reads
  Write = 1,    ///< changes data
  Call = 2,     ///< a SQL Server procedure call ("exec")
  Refused = 3,  ///< may not run; `reason` says why
};

/// The classifier's verdict on one text.
struct StatementClass {
  StatementKind kind = StatementKind::Refused;
  /// Read, Write, Call: the statement's keyword in lower case ("select", "with", "insert",
  /// "update", "delete", "merge", "call", "replace", "exec"); empty for a refusal.
  std::string verb;
  /// Refused: the reason word ("empty", "unterminated", "multipleStatements", …); empty otherwise.
  std::string reason;
  /// Refused: the line (from 1) the reason points at; 0 where it points at no token, and always 0
  /// for an accepted text.
  std::size_t line = 0;
  friend bool operator==(const StatementClass&, const StatementClass&) = default;
};

/// An accepted text: `kind` with `verb`, no reason, line 0.
[[nodiscard]] StatementClass accepted_verdict(StatementKind kind, std::string verb);
/// A refused text: empty verb, `reason` on `line`.
[[nodiscard]] StatementClass refused_verdict(std::string reason, std::size_t line);

/// The longest text classified, in characters (code points); a longer one is refused as
/// "unclassified" before it is lexed.
inline constexpr std::size_t kMaxClassifiedTextChars = 100'000;

/// The class of `text` as a statement for a source of kind `source`. Never fails.
[[nodiscard]] StatementClass classify_sql_statement(tabrix::core::SourceType source, std::string_view text);

/// For the sources other than SQL Server: the reason word of a statement whose first keyword,
/// upper-cased, is `keyword` ("DROP" gives "ddl", "VACUUM" "administrative"); none for a word
/// in none of the lists.
[[nodiscard]] std::optional<std::string_view> statement_kind_word(std::string_view keyword) noexcept;

/// SQL Server: the verdict on a statement (significant tokens, none a ";") whose token at
/// `exec_index` is EXEC or EXECUTE.
[[nodiscard]] StatementClass classify_exec_statement(std::span<const SqlToken> tokens, std::size_t exec_index);

/// SQL Server: the index of the main statement keyword (SELECT, INSERT, UPDATE, DELETE, MERGE)
/// after the common table expressions that start at `index`, the token after WITH; none when they
/// do not have the shape «name [(columns)] AS (body) [, …]» or no such keyword follows.
[[nodiscard]] std::optional<std::size_t> find_cte_main_statement(std::span<const SqlToken> tokens, std::size_t index);

/// The number of "." that continue a multi-part name starting at `tokens[index]` written without
/// spaces: «a.b.c» and «[a].[b].[c]» give 2, «db..t» 2, «a.b .c» 1, «a . b» 0; 0 when that token
/// is no name.
[[nodiscard]] std::size_t count_name_dots(std::span<const SqlToken> tokens, std::size_t index) noexcept;

}  // namespace qvr::connect
