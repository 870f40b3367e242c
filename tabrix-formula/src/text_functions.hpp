#pragma once
// The number displays that the TEXT function offers by name. They are the displays the reports
// show, built from the script-compatible printers of js.hpp, so that TEXT on the server prints a
// number exactly as the front end prints it in a report.
//
// Pure, never fails, safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tabrix::formula {

/// `x` in the display named `name` ("text", "number", "integer", "percent", "percent0",
/// "currency", "compact", "currencyCompact", "currencyMillions"; any other name shows as "auto":
/// short form from 10,000 up, else grouped without decimals), with `decimals` decimals where the
/// display has them (at most 100 are shown). A NaN or infinite `x` gives the empty text.
[[nodiscard]] std::string named_number_format(double x, std::string_view name, std::size_t decimals);

/// Whether `name` is one of the ten display names TEXT accepts, byte for byte ("auto" among them).
[[nodiscard]] bool is_number_format_name(std::string_view name) noexcept;

}  // namespace tabrix::formula
