#pragma once
// The sentence a user reads when the database refuses a row of a write step. The driver's own
// wording is shown only when the error carries no code: the common constraint, size, type and
// deadlock failures of SQL Server, MySQL, PostgreSQL and Oracle are named by their codes in one
// table, and user-defined errors that SQL Server procedures raise (numbers of 50000 and up) are
// said to come from the procedure.
//
// Pure and safe to call from any thread.

#include <span>
#include <string>
#include <string_view>

#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// One sentence of the table and the codes that give it; codes compare exactly, case and all.
struct WriteErrorCodes {
  std::string_view sentence;
  std::span<const std::string_view> codes;
};

/// The table, in the order it is searched.
[[nodiscard]] std::span<const WriteErrorCodes> write_error_codes() noexcept;

/// Without a code: the error's message, or its kind's sentence when the message is empty. With
/// one: the table's sentence for it; else "The procedure raised an error ({code})." for an
/// unsigned decimal of 50000 or more (one leading "+" allowed); else "{kind's sentence} ({code})".
[[nodiscard]] std::string write_error_message(const ConnectorError& error);

}  // namespace qvr::connect
