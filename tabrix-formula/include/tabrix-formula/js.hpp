#pragma once
// Numbers and texts as the front end's scripting engine reads, prints and cuts them.
//
// The formula language runs on the server and in the browser, and the two must agree character
// for character: a number read from a text, a number printed, a fixed-decimal or grouped display
// and the length of a text are defined here once, after ECMA-262, and every formula function and
// display format goes through them. Texts are UTF-8; where the scripting engine counts characters
// these functions count UTF-16 code units (a character above U+FFFF counts two), and a byte that
// is not well-formed UTF-8 counts as one character, U+FFFD.
//
// All functions are pure, never fail and are safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tabrix::formula {

/// `Number(text)`: ECMAScript white space trimmed at both ends; the empty text is +0; "0b", "0o"
/// and "0x" prefixes (either case, no sign before them) read an unsigned integer of that radix,
/// correctly rounded; otherwise an optional sign and either "Infinity" (exactly so) or a decimal
/// literal ("5.", ".5", "1e-3"), correctly rounded, with "-0" kept as negative zero. Anything else
/// ("1_000", "12abc", "1e", ".", "infinity", "+-1") is NaN.
[[nodiscard]] double js_string_to_number(std::string_view text);

/// `String(x)`: "0" for both zeros, "NaN", "Infinity", "-Infinity"; otherwise the shortest digits
/// that read back as `x`, plain from 1e-6 up to below 1e21 and in the form 1.5e-7 / 1e+21 beyond.
[[nodiscard]] std::string js_number_to_text(double x);

/// `x.toFixed(min(decimals, 100))`: the exact stored value of `x` rounded to that many decimals,
/// ties away from zero (2.5 gives "3", 0.125 with 2 gives "0.13": unlike printf, which rounds
/// ties to even). Zero of either sign prints without a sign; a negative value that rounds to zero
/// keeps it ("-0.00"). NaN, the infinities and magnitudes from 1e21 up print as `js_number_to_text`.
[[nodiscard]] std::string js_to_fixed(double x, std::size_t decimals);

/// `x` with exactly `decimals` decimals and "," between groups of three integer digits, as
/// `Intl.NumberFormat('en-US')` shows it with that many fraction digits: the rounding works on
/// the shortest digits of `x`, half up (1.005 with 2 gives "1.01"), not on the stored value. A set
/// sign bit always shows ("-0.00"); NaN is "NaN" and the infinities "∞" and "-∞". Callers cap
/// `decimals` (at 100); the result has that many decimals whatever its size.
[[nodiscard]] std::string js_grouped_fixed(double x, std::size_t decimals);

/// A short form with the suffix "K" (from 1000), "M" (from 1e6) or "B" (from 1e9): the scaled
/// value through `js_to_fixed` with `decimals` decimals below 100 and none from 100 up; below 1000,
/// `decimals` decimals only for a fraction below 10. Trailing fraction zeros and a bare point are
/// dropped: 1234 with 1 gives "1.2K", 999999 with 1 gives "1000K", 7.25 with 1 gives "7.3".
[[nodiscard]] std::string js_compact(double x, std::size_t decimals);

/// `base ** exponent`: the platform's power except where the script's rule differs from C's: a NaN
/// exponent gives NaN (C gives 1 for a base of 1) and a base of magnitude 1 with an infinite
/// exponent gives NaN (C gives 1).
[[nodiscard]] double js_power(double base, double exponent) noexcept;

/// `String(x).padStart(width, "0")`: zeros go before a minus sign ("00-5") and before "NaN"; a
/// longer text is never cut.
[[nodiscard]] std::string js_pad_number(double x, std::size_t width);

/// The `length` of the text as a script string: its count of UTF-16 code units.
[[nodiscard]] std::size_t js_text_length(std::string_view text) noexcept;

/// `text.slice(start, end)` with positions in UTF-16 code units: `end` is limited to the length
/// and `start` to `end`. A surrogate pair cut in two leaves its half as U+FFFD. A pure-ASCII text
/// is cut by bytes without further work.
[[nodiscard]] std::string js_slice(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tabrix::formula
