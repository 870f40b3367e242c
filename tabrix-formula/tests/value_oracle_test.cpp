// The value conversions and the collation checked against the scripting engine itself: Node reads
// every generated sample in one process and prints its own answer, a line a sample.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "oracle_agreement.hpp"

namespace tabrix::formula::value_oracle_tests {
namespace {

using core::test::CaseRandom;
using core::test::hex_line;
using core::test::node_answers;
using test::double_bytes;
using test::expect_agreement;

constexpr std::size_t kSamples = 100'000;

std::string utf8_of(char32_t c) {
  std::string out;
  core::utf8::append(out, c);
  return out;
}

// The text with its controls (C1 ones included) as "\\x.." and "\\u..", for failure messages.
std::string printable(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const core::utf8::Unit unit = core::utf8::decode(bytes.substr(i));
    if (unit.value < 0x20 || (unit.value >= 0x7F && unit.value <= 0x9F) || !unit.well_formed)
      out += (unit.size == 1 ? "\\x" : "\\u00") + hex_line(std::string(1, static_cast<char>(unit.value)));
    else
      out.append(bytes, i, unit.size);
    i += unit.size;
  }
  return out;
}

// Every letter of the accented-letter table, by base letter.
constexpr std::u32string_view kOracleAccented =
    U"áÁàÀăĂâÂǎǍåÅǻǺäÄǟǞãÃȧȦǡǠąĄāĀȁȀȃȂ"
    U"ćĆĉĈčČċĊçÇ"
    U"ďĎđĐðÐ"
    U"éÉèÈĕĔêÊěĚëËėĖȩȨęĘēĒȅȄȇȆ"
    U"ǵǴğĞĝĜǧǦġĠģĢ"
    U"ĥĤȟȞħĦ"
    U"íÍìÌĭĬîÎǐǏïÏĩĨİįĮīĪȉȈȋȊ"
    U"ĵĴǰ"
    U"ǩǨķĶ"
    U"ĺĹľĽļĻłŁŀĿ"
    U"ńŃǹǸňŇñÑņŅ"
    U"óÓòÒŏŎôÔǒǑöÖȫȪőŐõÕȭȬȯȮȱȰøØǿǾǫǪǭǬōŌȍȌȏȎơƠ"
    U"ŕŔřŘŗŖȑȐȓȒ"
    U"śŚŝŜšŠşŞșȘſ"
    U"ťŤţŢțȚ"
    U"úÚùÙŭŬûÛǔǓůŮüÜǘǗǜǛǚǙǖǕűŰũŨųŲūŪȕȔȗȖưƯ"
    U"ŵŴ"
    U"ýÝŷŶÿŸȳȲ"
    U"źŹžŽżŻ";

// One character for a collation sample: mostly letters (so that texts tie on their primary
// weights often), and punctuation, digits, the five weighted controls and ignored controls.
std::string oracle_collation_char(CaseRandom& random) {
  switch (random.below(8)) {
    case 0:
    case 1:
    case 2: return utf8_of(kOracleAccented[random.below(kOracleAccented.size())]);
    case 3: return std::string(1, static_cast<char>('a' + random.below(26)));
    case 4: return std::string(1, static_cast<char>('A' + random.below(26)));
    case 5: return std::string(1, static_cast<char>(0x20 + random.below(95)));
    case 6: return std::string(1, static_cast<char>(0x09 + random.below(5)));
    default: {
      // Not U+0085: the locale weighs NEL as a line end, while every C1 control is ignored here.
      const char32_t ignored[] = {U'\u0001', U'\u0008', U'\u001F', U'\u007F', U'\u0080', U'\u009F'};
      return utf8_of(random.pick(ignored));
    }
  }
}

std::string oracle_collation_text(CaseRandom& random) {
  std::string out;
  for (std::size_t n = random.below(7); n > 0; --n) out += oracle_collation_char(random);
  return out;
}

// A second text that ties with the first on most levels: one character changed, added or removed.
std::string oracle_collation_neighbour(CaseRandom& random, const std::string& text) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t size = core::utf8::decode(std::string_view(text).substr(i)).size;
    chars.push_back(text.substr(i, size));
    i += size;
  }
  const std::size_t at = random.below(chars.size() + 1);
  switch (random.below(3)) {
    case 0:
      if (at < chars.size()) chars[at] = oracle_collation_char(random);
      break;
    case 1: chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), oracle_collation_char(random)); break;
    default:
      if (at < chars.size()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::string out;
  for (const std::string& c : chars) out += c;
  return out;
}

TEST(ValueOracle, CollateTextsOrdersAsTheLocaleCollator) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::string left = oracle_collation_text(random);
    const std::string right = random.chance(4) ? oracle_collation_text(random) : oracle_collation_neighbour(random, left);
    samples.push_back(left + '\0' + right);
  }
  const auto answers = node_answers(R"((() => {
  const collator = new Intl.Collator('und');
  return b => {
    const i = b.indexOf(0);
    return String(Math.sign(collator.compare(b.subarray(0, i).toString('utf8'), b.subarray(i + 1).toString('utf8'))));
  };
})())",
                                    samples);
  ASSERT_TRUE(answers.has_value()) << "node did not answer";
  expect_agreement(
      "Intl.Collator", samples, *answers,
      [](const std::string& sample) {
        const std::size_t cut = sample.find('\0');
        const std::weak_ordering order = collate_texts(std::string_view(sample).substr(0, cut),
                                                       std::string_view(sample).substr(cut + 1));
        return std::string(order < 0 ? "-1" : order > 0 ? "1" : "0");
      },
      [](const std::string& sample) {
        const std::size_t cut = sample.find('\0');
        return "'" + printable(sample.substr(0, cut)) + "' against '" + printable(sample.substr(cut + 1)) + "'";
      });
}

// Characters from everywhere case mapping and trimming go wrong: special casings (ß, İ, ŉ, ǰ,
// ΐ), final sigma, the Kelvin and Ångström signs, Cherokee and Deseret, combining marks, every
// script white space and the spaces that are none (NEL, U+180E, U+200B).
char32_t oracle_unicode_char(CaseRandom& random) {
  switch (random.below(6)) {
    case 0: return static_cast<char32_t>(0x20 + random.below(95));
    case 1: {
      const char32_t special[] = {U'ß', U'İ', U'ŉ', U'ǰ', U'ΐ', U'Σ', U'σ', U'ς', U'\u212A', U'\u212B', U'ẞ',
                                  U'ﬀ', U'Ꭰ', U'ꭰ', U'\U00010400', U'\U00010428', U'\u0307', U'\u0301',
                                  U'Ǆ', U'ǅ', U'ǆ', U'Ⅻ', U'Ⓐ', U'\u0130', U'\u0131', U'ſ'};
      return random.pick(special);
    }
    case 2: {
      const char32_t spaces[] = {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000',
                                 U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000', U'\uFEFF',
                                 U'\u0085', U'\u180E', U'\u200B'};
      return random.pick(spaces);
    }
    case 3: return static_cast<char32_t>(0xA0 + random.below(0x600 - 0xA0));  // Latin to Armenian
    case 4: {
      const char letters[] = "FALSEfalse0";
      return static_cast<char32_t>(static_cast<unsigned char>(letters[random.below(11)]));
    }
    default: {
      // Letters this build's Unicode tables know: Node's may be newer, and a letter added since
      // has a case mapping only there.
      for (;;) {
        const auto c = static_cast<char32_t>(random.below(0x30000));
        if ((c < 0xD800 || c > 0xDFFF) && core::is_alphabetic(c)) return c;
      }
    }
  }
}

// Mostly "false" or "0" in some letter case with white space around, now and then with a stray
// character, so that both truth answers come up often.
std::string oracle_truth_text(CaseRandom& random) {
  std::string out;
  const auto spaces = [&] {
    for (std::size_t n = random.below(3); n > 0; --n) {
      const char32_t ws[] = {U' ', U'\t', U'\u3000', U'\uFEFF', U'\u2028', U'\u0085', U'\u00A0'};
      core::utf8::append(out, random.pick(ws));
    }
  };
  if (random.chance(3)) {
    for (std::size_t n = random.below(9); n > 0; --n) core::utf8::append(out, oracle_unicode_char(random));
    return out;
  }
  spaces();
  std::string word = random.chance(3) ? "0" : "false";
  for (char& c : word)
    if (random.chance(2)) c = core::ascii_lower(c) == c && c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
  if (random.chance(4)) {
    const std::size_t at = random.below(word.size() + 1);
    std::string stray;
    core::utf8::append(stray, oracle_unicode_char(random));
    word.insert(at, stray);
  }
  out += word;
  spaces();
  return out;
}

TEST(ValueOracle, TextTruthAndItsLowerCasedTrimmedTextMatchTheScript) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) samples.push_back(oracle_truth_text(random));
  const auto answers = node_answers(R"(b => {
  const t = b.toString('utf8').trim().toLowerCase();
  return (t === '' || t === '0' || t === 'false' ? 'false ' : 'true ') + hex(t);
})",
                                    samples);
  ASSERT_TRUE(answers.has_value()) << "node did not answer";
  // The comparison trims before lower-casing and the sort key lower-cases before trimming; both
  // must give the script's text.
  expect_agreement(
      "String.prototype.trim().toLowerCase()", samples, *answers,
      [](const std::string& sample) {
        const std::string trimmed_first = core::lower_case(core::trim_js_space(sample));
        const std::string lowered = core::lower_case(sample);
        const std::string_view lowered_first = core::trim_js_space(lowered);
        const std::string truth = formula_truthy(FormulaValue::text(sample)) ? "true " : "false ";
        if (trimmed_first != lowered_first) return truth + "trimming and lower-casing do not commute";
        return truth + hex_line(trimmed_first);
      },
      [](const std::string& sample) { return "text " + hex_line(sample); });
}

// Texts over what a number reading meets: digits, signs, points, exponents, radix prefixes,
// "Infinity", the dropped "$", "%" and ",", white space of both kinds, and stray letters.
std::string oracle_number_text(CaseRandom& random) {
  static const std::string_view pieces[] = {
      "0", "1", "2", "5", "7", "9", "00", "12", "345", "+", "-", ".", "e", "E", "e-", "e+", "0x", "0X", "0b",
      "0o", "0B", "0O", "a", "F", "Infinity", "infinity", "$", "%", ",", " ", "\t", "\u00A0", "\u2009", "\u3000",
      "\uFEFF", "\u0085", "\u200B", "_", "(", "1e400", "٣", "x"};
  std::string out;
  for (std::size_t n = 1 + random.below(6); n > 0; --n) out += random.pick(pieces);
  return out;
}

TEST(ValueOracle, TextToNumberReadsAsNumberOfTheStrippedText) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kSamples; ++i) samples.push_back(oracle_number_text(random));
  const auto answers = node_answers(R"(b => {
  const s = b.toString('utf8');
  const x = Number(/^[0-9+\-.eE]*$/.test(s) ? s : s.replace(/[\s$%,]/g, ''));
  return Number.isFinite(x) ? bits(x) : 'none';
})",
                                    samples);
  ASSERT_TRUE(answers.has_value()) << "node did not answer";
  expect_agreement(
      "Number()", samples, *answers,
      [](const std::string& sample) {
        const auto x = text_to_number(sample);
        return x ? hex_line(double_bytes(*x)) : std::string("none");
      },
      [](const std::string& sample) { return "'" + printable(sample) + "'"; });
}

}  // namespace
}  // namespace tabrix::formula::value_oracle_tests
