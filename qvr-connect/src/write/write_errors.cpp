/*
 * Turns a failed statement's error into one sentence by a linear search through rows that pair a
 * sentence with a list of codes. The source engine is not an input, so the codes of all the
 * engines share one table and are told apart only by their text. A code found in no row is tested
 * as a user error number, and after that it is shown in brackets behind the sentence of its error
 * kind. run_write_steps stores the result as the message of the refused row.
 */
#include "write/write_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace qvr::connect {

namespace {

using namespace std::string_view_literals;

// Oracle codes stand with and without their prefix: drivers report either.
constexpr std::array kDuplicateKeyCodes{"2627"sv, "2601"sv, "1062"sv, "23505"sv, "ORA-00001"sv, "1"sv};
constexpr std::array kRelatedRowCodes{"547"sv,  "1451"sv,  "1452"sv,      "2291"sv,
                                      "2292"sv, "23503"sv, "ORA-02291"sv, "ORA-02292"sv};
constexpr std::array kEmptyRequiredCodes{"515"sv, "1048"sv, "1400"sv, "23502"sv, "ORA-01400"sv};
constexpr std::array kTooLongCodes{"8152"sv, "2628"sv, "1406"sv, "22001"sv, "12899"sv, "ORA-12899"sv};
constexpr std::array kTooLargeCodes{"8115"sv, "1264"sv, "1438"sv, "22003"sv, "ORA-01438"sv};
constexpr std::array kWrongTypeCodes{"245"sv, "8114"sv, "1366"sv, "1722"sv, "22P02"sv, "ORA-01722"sv};
constexpr std::array kDeadlockCodes{"1205"sv, "1213"sv, "40P01"sv, "60"sv, "ORA-00060"sv};

// Each row holds a span over one of the arrays above, which live as long as the program. No code
// stands in two rows now; if one did, the earlier row would win.
constexpr std::array<WriteErrorCodes, 7> kWriteErrorCodes{{
    {"A row with this key already exists.", kDuplicateKeyCodes},
    {"A related row is missing, or the row is still referenced.", kRelatedRowCodes},
    {"A required column was left empty.", kEmptyRequiredCodes},
    {"A value is too long for its column.", kTooLongCodes},
    {"A number is too large for its column.", kTooLargeCodes},
    {"A value has the wrong type for its column.", kWrongTypeCodes},
    {"The database chose this run to end a deadlock.", kDeadlockCodes},
}};

// SQL Server keeps error numbers below 50000 for itself; RAISERROR and THROW in a procedure use
// the numbers from there up.
constexpr std::uint64_t kFirstUserErrorNumber = 50000;

// "50000" and "+50000" pass; "49999", "-50000" and "22P02" do not. A digit string too long for 64
// bits makes from_chars fail and so is not a user error number either.
bool is_user_error_number(std::string_view code) {
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t number = 0;
  const auto [end, failure] = std::from_chars(code.data(), code.data() + code.size(), number);
  return failure == std::errc{} && end == code.data() + code.size() && number >= kFirstUserErrorNumber;
}

}  // namespace

std::span<const WriteErrorCodes> write_error_codes() noexcept { return kWriteErrorCodes; }

std::string write_error_message(const ConnectorError& error) {
  if (!error.code) {
    if (!error.message.empty()) return error.message;
    return std::string(connector_error_kind_sentence(error.kind));
  }
  const std::string& code = *error.code;
  for (const WriteErrorCodes& row : kWriteErrorCodes) {
    // Whole codes are compared, so "1" does not catch "1062".
    if (std::ranges::find(row.codes, std::string_view(code)) != row.codes.end()) return std::string(row.sentence);
  }
  if (is_user_error_number(code)) return fmt::format("The procedure raised an error ({}).", code);
  return fmt::format("{} ({})", connector_error_kind_sentence(error.kind), code);
}

}  // namespace qvr::connect
