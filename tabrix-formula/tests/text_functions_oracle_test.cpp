// The text functions checked against the scripting engine the front end computes them with: Node
// answers every generated sample in one process, and the samples lean on what differs between
// engines: full case mappings (ß, final sigma, dotted and dotless i, ligatures, characters beyond
// U+FFFF), cuts through surrogate pairs, counts beyond any text, and the report displays of
// numbers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "row_functions.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "oracle_agreement.hpp"
#include "text_functions.hpp"

namespace tabrix::formula::text_functions_oracle_test {
namespace {

using core::test::CaseRandom;
using core::test::hex_line;
using core::test::node_answers;
using test::bytes_double;
using test::double_bytes;
using test::expect_agreement;

constexpr std::size_t kSamples = 100'000;

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Scripts with case, all of them assigned and cased since Unicode 14 at the latest, so that the
// Unicode versions of our ICU and Node's agree on every character drawn. Left out: the letters
// that later versions gave a new capital (U+019B, U+0264: capitals from U+A7CB on) or took the
// case from (U+0295); a difference there is one of versions, not of mapping.
constexpr CodeRange kCasedRanges[] = {
    {0x41, 0x5A},       {0x61, 0x7A},       {0xC0, 0x19A},      {0x19C, 0x24F},     {0x250, 0x263},
    {0x265, 0x294},     {0x296, 0x2AF},     {0x370, 0x3FF},
    {0x400, 0x52F},     {0x531, 0x587},     {0x10A0, 0x10FF},   {0x13A0, 0x13FD},   {0x1C80, 0x1C88},
    {0x1C90, 0x1CBF},   {0x1E00, 0x1EFF},   {0x1F00, 0x1FFF},   {0x2126, 0x2184},   {0x24B6, 0x24E9},
    {0x2C00, 0x2C7F},   {0x2C80, 0x2CF3},   {0x2D00, 0x2D2D},   {0xA640, 0xA69F},   {0xA722, 0xA7CA},
    {0xAB70, 0xABBF},   {0xFB00, 0xFB17},   {0xFF21, 0xFF5A},   {0x10400, 0x1044F}, {0x104B0, 0x104FB},
    {0x10570, 0x105BC}, {0x10C80, 0x10CF2}, {0x118A0, 0x118DF}, {0x16E40, 0x16E7F}, {0x1E900, 0x1E943},
};

// The characters whose mapping depends on context or expands: sigma in all its forms, ß and its
// capital, the Turkish i's, a title-case digraph, iota subscripts and combining marks (which the
// final-sigma rule looks through), with word breaks between them.
const char* const kTrickyChars[] = {
    "\u03A3", "\u03C3", "\u03C2", "\u00DF", "\u1E9E", "\u0130", "\u0131", "i",      "I",      "\u01C5",
    "\u0390", "\u1FB3", "\u1FBC", "\u0345", "\u0301", "\u0307", "\u00AD", "'",      ".",      " ",
    " ",      "-",      "\u00A0", "\u2019", "\u0149", "\uFB03", "\u4E2D", "7",      "\U0001F600", "\u00B5",
};

std::string draw_case_text(CaseRandom& random, std::uint64_t max_chars) {
  std::string text;
  for (std::uint64_t n = 1 + random.below(max_chars); n > 0; --n) {
    if (random.chance(2)) {
      text += random.pick(kTrickyChars);
    } else {
      const CodeRange& range = random.pick(kCasedRanges);
      core::utf8::append(text, range.first + static_cast<char32_t>(random.below(range.last - range.first + 1)));
    }
  }
  return text;
}

// The code points of a text, to cut a part out of it on character boundaries.
std::vector<std::string> text_chars(std::string_view text) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t size = core::utf8::decode(text.substr(i)).size;
    chars.emplace_back(text.substr(i, size));
    i += size;
  }
  return chars;
}

std::string text_answer(const FormulaValue& value) { return value.is_blank() ? "blank" : hex_line(value.as_text()); }

std::string bool_answer(const FormulaValue& value) { return value.as_boolean() ? "true" : "false"; }

TEST(TextFunctionsOracle, UpperAndLowerMapAsToUpperCaseAndToLowerCase) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) samples.push_back(draw_case_text(random, 10));
  const auto answers = node_answers(
      "b => { const s = b.toString('utf8'); return hex(s.toUpperCase()) + ' ' + hex(s.toLowerCase()); }", samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        const FormulaValue args[] = {FormulaValue::text(s)};
        return text_answer(row_functions::eval_upper(args, {})) + " " +
               text_answer(row_functions::eval_lower(args, {}));
      },
      [](const std::string& s) { return hex_line(s); });
}

TEST(TextFunctionsOracle, ContainsStartsAndEndsAgreeWithLowerCasedIncludes) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::string text = draw_case_text(random, 10);
    std::string part;
    if (random.chance(4)) {
      part = draw_case_text(random, 3);
    } else if (!random.chance(20)) {
      // A piece of the text itself, often at an end, each character maybe in the other case.
      const std::vector<std::string> chars = text_chars(text);
      std::size_t from = random.below(chars.size() + 1);
      std::size_t to = from + random.below(chars.size() - from + 1);
      if (random.chance(3)) from = 0;
      if (random.chance(3)) to = chars.size();
      for (std::size_t c = from; c < to; ++c) {
        const FormulaValue piece[] = {FormulaValue::text(chars[c])};
        part += random.chance(3) ? row_functions::eval_upper(piece, {}).as_text() : chars[c];
      }
    }
    samples.push_back(text + '\0' + part);
  }
  const auto answers = node_answers(R"(b => {
      const cut = b.indexOf(0);
      const s = b.subarray(0, cut).toString('utf8').toLowerCase();
      const p = b.subarray(cut + 1).toString('utf8').toLowerCase();
      return s.includes(p) + ' ' + s.startsWith(p) + ' ' + s.endsWith(p); })",
                                    samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        const std::size_t cut = s.find('\0');
        const FormulaValue args[] = {FormulaValue::text(s.substr(0, cut)), FormulaValue::text(s.substr(cut + 1))};
        return bool_answer(row_functions::eval_contains(args, {})) + " " +
               bool_answer(row_functions::eval_startswith(args, {})) + " " +
               bool_answer(row_functions::eval_endswith(args, {}));
      },
      [](const std::string& s) { return hex_line(s); });
}

// Counts and positions where a conversion to an integer can go wrong: fractions, negatives, NaN,
// the infinities, and values at and beyond the largest integers.
double draw_count(CaseRandom& random) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double special[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 1e300, -1e300,
                            9223372036854775808.0, 18446744073709551616.0, 4294967296.0, 0.999, -0.999};
  switch (random.below(4)) {
    case 0: return random.pick(special);
    case 1: return static_cast<double>(random.below(40)) / 4 - 2;
    default: return static_cast<double>(random.below(18)) - 3;
  }
}

std::string draw_cut_text(CaseRandom& random) {
  const char* const chars[] = {"a", "B", "7", " ", "\u00E9", "\u20AC", "\u4E2D", "\U0001F600", "\U00010400",
                               "\U0010FFFF", "\uFFFF", "\u00A0"};
  std::string text;
  for (std::uint64_t n = random.below(9); n > 0; --n) text += random.pick(chars);
  return text;
}

TEST(TextFunctionsOracle, LeftRightMidAndLenCutAsSliceAndCountAsLength) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const bool mid_has_count = !random.chance(3);
    samples.push_back(double_bytes(draw_count(random)) + double_bytes(draw_count(random)) +
                      double_bytes(draw_count(random)) + static_cast<char>(mid_has_count) + draw_cut_text(random));
  }
  const auto answers = node_answers(R"(b => {
      const count = b.readDoubleBE(0), start = b.readDoubleBE(8), midCount = b.readDoubleBE(16);
      const s = b.subarray(25).toString('utf8');
      const whole = v => Number.isFinite(v) ? Math.max(0, Math.trunc(v)) : 0;
      const n = s.length, c = whole(count);
      const first = Math.min(Number.isFinite(start) ? Math.max(Math.trunc(start), 1) - 1 : 0, n);
      const last = b[24] ? Math.max(Math.min(first + whole(midCount), n), first) : n;
      if (s === '') return 'blank blank blank ' + n;
      return [hex(s.slice(0, c)), c === 0 ? '' : hex(s.slice(Math.max(n - c, 0))), hex(s.slice(first, last)), n]
          .join(' '); })",
                                    samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        const FormulaValue text = FormulaValue::text(s.substr(25));
        const FormulaValue cut[] = {text, FormulaValue::number(bytes_double(s.substr(0, 8)))};
        const FormulaValue mid[] = {text, FormulaValue::number(bytes_double(s.substr(8, 8))),
                                    FormulaValue::number(bytes_double(s.substr(16, 8)))};
        const std::span<const FormulaValue> mid_args(mid, s[24] != 0 ? 3 : 2);
        return text_answer(row_functions::eval_left(cut, {})) + " " + text_answer(row_functions::eval_right(cut, {})) +
               " " + text_answer(row_functions::eval_mid(mid_args, {})) + " " +
               formula_value_text(row_functions::eval_len(cut, {}));
      },
      [](const std::string& s) {
        return hex_line(s.substr(25)) + " with " + std::to_string(bytes_double(s.substr(0, 8))) + ", " +
               std::to_string(bytes_double(s.substr(8, 8))) + ", " + std::to_string(bytes_double(s.substr(16, 8))) +
               (s[24] != 0 ? "" : " (MID without count)");
      });
}

// Numbers as reports hold them: amounts of every size up to beyond 1e21, ties at the decimal
// shown (shortest digits ending in 5, x.5 for the whole-number displays), the edges of the K, M
// and B suffixes, negative zero, and values that are no number.
double draw_amount(CaseRandom& random, int decimals) {
  switch (random.below(6)) {
    case 0: {
      const double k = static_cast<double>(random.below(100'000'000) * 10 + 5);
      return (random.chance(2) ? -1 : 1) * k / std::pow(10.0, static_cast<double>(random.below(decimals + 9)));
    }
    case 1: {
      const auto whole = static_cast<std::int64_t>(random.below(40'000)) - 20'000;
      return static_cast<double>(whole) + (random.chance(2) ? -0.5 : 0.5);
    }
    case 2: {
      const double edges[] = {1000, 1e4, 1e6, 1e8, 1e9, 1e11, 99.95, 999.95, 99'950, 999'950, 99'950'000, 999'950'000};
      const double edge = random.pick(edges);
      return (random.chance(2) ? -1 : 1) * (edge + (static_cast<double>(random.below(2001)) - 1000) * edge * 1e-6);
    }
    case 3: {
      const double mantissa = static_cast<double>(random.below(1'000'000'000)) / 1e8;
      return (random.chance(2) ? -1 : 1) * mantissa * std::pow(10.0, static_cast<double>(random.below(34)) - 8);
    }
    case 4: return std::bit_cast<double>(random.next());
    default: {
      const double special[] = {0.0, -0.0, -0.3, 0.49999999999999994, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(), 1e21, 9007199254740993.0, 5e-324};
      return random.pick(special);
    }
  }
}

constexpr std::string_view kFormatNames[] = {"auto",     "text",     "number",          "integer",
                                             "compact",  "percent",  "percent0",        "currency",
                                             "currencyCompact", "currencyMillions", "no such name"};

TEST(TextFunctionsOracle, NamedNumberFormatsShowAsTheScriptExpressionsOfTheDisplays) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const auto decimals = static_cast<int>(random.below(21));
    const auto name = static_cast<char>(random.below(std::size(kFormatNames)));
    samples.push_back(double_bytes(draw_amount(random, decimals)) + name + static_cast<char>(decimals));
  }
  // Intl.NumberFormat, toFixed, Math.round and String: the front end's own pieces, composed as
  // its displays compose them.
  const auto answers = node_answers(R"((() => {
      const formats = [];
      const grouped = (v, d) => (formats[d] ??= new Intl.NumberFormat('en-US', {minimumFractionDigits: d,
          maximumFractionDigits: d})).format(v);
      const bare = t => t.includes('.') ? t.replace(/0+$/, '').replace(/\.$/, '') : t;
      const compact = (x, d) => {
        const m = Math.abs(x), sign = x < 0 ? '-' : '';
        for (const [scale, unit] of [[1e9, 'B'], [1e6, 'M'], [1e3, 'K']]) {
          if (m >= scale) { const q = m / scale; return sign + bare(q.toFixed(q < 100 ? d : 0)) + unit; }
        }
        return sign + bare(m.toFixed(m < 10 && !Number.isInteger(m) ? d : 0));
      };
      const millions = (x, d) => {
        if (x === 0) return '0';
        const m = Math.abs(x) / 1e6, k = m < 100 ? d : 0;
        return (x < 0 ? '-' : '') + grouped(Number(m.toFixed(k)), k) + ' M';
      };
      const sign = x => x < 0 ? '-' : '';
      const displays = [
        (x, d) => Math.abs(x) >= 10000 ? compact(x, d) : grouped(x, 0),
        x => String(x),
        grouped,
        x => grouped(Math.round(x), 0),
        compact,
        (x, d) => grouped(x, d) + '%',
        x => String(Math.round(x)) + '%',
        (x, d) => sign(x) + '$' + grouped(Math.abs(x), d),
        (x, d) => sign(x) + '$' + compact(Math.abs(x), d),
        (x, d) => sign(x) + '$' + millions(Math.abs(x), d),
        (x, d) => Math.abs(x) >= 10000 ? compact(x, d) : grouped(x, 0),
      ];
      return b => { const x = b.readDoubleBE(0); return Number.isFinite(x) ? displays[b[8]](x, b[9]) : ''; };
    })())",
                                    samples);
  ASSERT_TRUE(answers);
  expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        return named_number_format(bytes_double(s), kFormatNames[static_cast<unsigned char>(s[8])],
                                   static_cast<unsigned char>(s[9]));
      },
      [](const std::string& s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", bytes_double(s));
        return std::string(buf) + " as " + std::string(kFormatNames[static_cast<unsigned char>(s[8])]) + " with " +
               std::to_string(static_cast<unsigned char>(s[9]));
      });
}

}  // namespace
}  // namespace tabrix::formula::text_functions_oracle_test
