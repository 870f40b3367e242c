#pragma once
// A read's rows as the server's COPY sends them in its text format, one message per row, instead
// of a result per row: the cells are the same texts (the same type output functions, settings and
// encoding), written with COPY's escapes, which are undone here.
//
// Pure functions, safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/drivers/source_session.hpp"

namespace qvr::connect {

/// "COPY (" `sql` ") TO STDOUT" when `sql` is one SELECT that COPY runs as the statement itself
/// would run: its first significant token is the word SELECT and it holds no ";" outside strings,
/// names and comments. None for any other text (VALUES, a data-modifying statement, SHOW, a text
/// with several statements), which is read as it is. A text that ends in a line comment keeps its
/// closing parenthesis on a line of its own. The caller knows already that `sql` returns columns,
/// which rules out SELECT INTO, the one SELECT that COPY refuses.
///
/// COPY takes no parameters: each placeholder $n outside strings, names and comments becomes
/// `params[n - 1]` as a literal of type text, "('12'::text)", or "(NULL::text)" for none, which is
/// what the bound value is when the server typed $n as text (the caller checks that it did). Only
/// whole numbers (a row cap) are written so; a placeholder past `params` or any other value gives
/// none, as does code the server may read otherwise than the lexer does (a byte from 0x80 outside
/// strings, names and comments; a "$" that starts no placeholder). The lexer reads strings as the
/// server does only with standard_conforming_strings on, which the caller checks.
[[nodiscard]] std::optional<std::string> postgres_copy_query(std::string_view sql,
                                                             std::span<const std::optional<std::string>> params);

/// Fills `row` with the cells of `line`, one row of COPY's text format (cells split by tabs, a
/// cell "\N" for NULL, backslash escapes; its "\n" at the end optional), one cell per entry of
/// `text_column`: the unescaped text for a text-typed column, none for NULL and for any other
/// column, as `PostgresClient::query_text` reads cells. `row` is resized to the column count; its
/// strings' storage is reused. False when the line has another number of cells.
[[nodiscard]] bool parse_postgres_copy_row(std::string_view line, const std::vector<bool>& text_column, TextRow& row);

}  // namespace qvr::connect
