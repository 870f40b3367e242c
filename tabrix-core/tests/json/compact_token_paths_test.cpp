// The one-step ways through compact text, beside the general token calls they stand in for: the
// readers take a member's name whole when it is written plainly, the text sinks write a record's
// cells, floats and whole-number keys straight into their room. Each must give what the general
// way gives: the same records, the same refusals at the same places, the same bytes.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::core::json::compact_token_paths_test {
namespace {

// A xorshift generator: it advances the caller's state in place and returns the new state. The
// state must start nonzero, because zero shifts and xors to zero forever. With the fixed seeds
// used below, each run draws the same sequence, so a failure comes back on the next run.
std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Folds success and refusal into one string, so a table row can expect either. A record that was
// read is written out again, which makes visible what the reader dropped, reordered or replaced.
std::string read_outcome(const std::string& text) {
  auto r = read_record_json(text);
  if (!r) return "err " + r.error().to_string();
  std::string out = "ok ";
  write_record_json(*r, out);
  return out;
}

// Texts at the edges of the one-step name readers (plain digits, leading zeros, widths, signs,
// escapes, white space before a colon or after a comma, repeats, names that share a prefix,
// truncation), with what the general readers answer for each.
TEST(CompactTokenPaths, RecordTextsReadAsTheGeneralReadersReadThem) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // Columns count from one. The text up to the brace that opens "fields" is 36 characters, so the
  // first key's quote is at column 37 and its first digit at 38; "01" is therefore refused at 39,
  // on the digit after the leading zero. Repeats differ by level: a repeated cell key keeps the
  // later value, while a repeated named member such as "version" is refused. Unknown members are
  // passed over, and the last row uses the array form of a record.
  const Case cases[] = {
      {R"({"recordId":7,"version":3,"fields":{"01":"a"},"fieldVersions":{}})", "err invalid number at line 1 column 39"},
      {R"({"recordId":7,"version":3,"fields":{"0":1,"00":2},"fieldVersions":{}})", "err invalid number at line 1 column 45"},
      {R"({"recordId":7,"version":3,"fields":{"4294967296":"a"},"fieldVersions":{}})",
       "err invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"recordId":7,"version":3,"fields":{"4294967295":"a"},"fieldVersions":{"18446744073709551615":1}})",
       "err invalid value: integer `18446744073709551615`, expected u32 at line 1 column 92"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{"18446744073709551616":1}})",
       "err invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 76"},
      {R"({"recordId":7,"version":3,"fields":{"12345678901234567890":1},"fieldVersions":{}})",
       "err invalid value: integer `12345678901234567890`, expected u32 at line 1 column 57"},
      {R"({"recordId":7,"version":3,"fields":{"-1":"a"},"fieldVersions":{}})",
       "err invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"recordId":7,"version":3,"fields":{"1.5":"a"},"fieldVersions":{}})",
       "err invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"recordId":7,"version":3,"fields":{"1e2":"a"},"fieldVersions":{}})",
       "err invalid type: floating point `100.0`, expected u32 at line 1 column 40"},
      {R"({"recordId":7,"version":3,"fields":{"":"a"},"fieldVersions":{}})",
       "err invalid value: expected key to be a number in quotes at line 1 column 37"},
      {R"({"recordId":7,"version":3,"fields":{"\u0031":"a"},"fieldVersions":{}})",
       "err invalid value: expected key to be a number in quotes at line 1 column 37"},
      {R"({"recordId":7,"version":3,"fields":{"1" :"a"},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{"1":"a"},"fieldVersions":{}})"},
      {R"({"recordId":7,"version":3,"fields":{"1":"a", "2":"b"},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{"1":"a","2":"b"},"fieldVersions":{}})"},
      {R"({"recordId":7,"version":3,"fields":{"1":"a","1":"b"},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{"1":"b"},"fieldVersions":{}})"},
      {R"({"recordId":7,"version":3,"fields":{"2":"a","1":"b"},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{"1":"b","2":"a"},"fieldVersions":{}})"},
      {R"({"recordId":7,"version":3,"fields":{"1""a"},"fieldVersions":{}})", "err expected `:` at line 1 column 40"},
      {R"({"recordId":7,"version":3,"fields":{"1":"a",},"fieldVersions":{}})", "err trailing comma at line 1 column 45"},
      {R"({"recordId":7,"version":3,"fields":{"1")", "err EOF while parsing an object at line 1 column 39"},
      {R"({"recordId":7,"version":3,"fields":{"1)", "err expected `\"` at line 1 column 38"},
      {R"({"recordId":7,"version":3,"fields":{")",
       "err invalid value: expected key to be a number in quotes at line 1 column 37"},
      {R"({"recordId":7,"version":3,"fields":{"1":)", "err EOF while parsing a value at line 1 column 40"},
      {"{\"recordId\":7,\"version\":3,\"fields\":{\"1\\u0000\":\"a\"},\"fieldVersions\":{}}",
       "err expected `\"` at line 1 column 39"},
      {R"({"record\u0049d":7,"version":3,"fields":{},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{},"fieldVersions":{}})"},
      {R"({"recordId" :7,"version":3,"fields":{},"fieldVersions":{}})",
       R"(ok {"recordId":7,"version":3,"fields":{},"fieldVersions":{}})"},
      {R"({"recordId":7,"recordId":7,"version":3,"fields":{},"fieldVersions":{}})",
       "err duplicate field `recordId` at line 1 column 24"},
      {R"({"recordId":7,"version":3,"version":3,"fields":{},"fieldVersions":{}})",
       "err duplicate field `version` at line 1 column 35"},
      {R"({"recordId":7,"version":3,"fields":{"1":1,"2":2},"fieldVersions":{"1":1},"fields":{}})",
       "err duplicate field `fields` at line 1 column 81"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{},"key":"k","key":"k"})",
       "err duplicate field `key` at line 1 column 72"},
      {R"({"recordIdx":7,"version":3,"fields":{},"fieldVersions":{}})", "err missing field `recordId` at line 1 column 58"},
      {R"({"recordI":7,"version":3,"fields":{},"fieldVersions":{}})", "err missing field `recordId` at line 1 column 56"},
      {R"({"recordId":7,"versio":3,"fields":{},"fieldVersions":{}})", "err missing field `version` at line 1 column 56"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{})", "err EOF while parsing an object at line 1 column 56"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{},"x":1})",
       R"(ok {"recordId":7,"version":3,"fields":{},"fieldVersions":{}})"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{}, "key":"k"})",
       R"(ok {"recordId":7,"version":3,"fields":{},"fieldVersions":{},"key":"k"})"},
      {R"({"recordId":7,"version":3,"fields":{},"fieldVersions":{}}x)", "err trailing characters at line 1 column 58"},
      {R"({"recordId")", "err EOF while parsing an object at line 1 column 11"},
      {R"({"recordId)", "err EOF while parsing a string at line 1 column 10"},
      {R"({"recordId":)", "err EOF while parsing a value at line 1 column 12"},
      {"{\"recordId\":7,\"version\":3,\"fields\":{\"1\":\"\xC3\"},\"fieldVersions\":{}}",
       "err invalid unicode code point at line 1 column 43"},
      {R"([7,3,{"1":"a",},{"1":1}])", "err trailing comma at line 1 column 15"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

// A record of every kind of cell, keys at the edges of their width, the optional members now and
// then.
Record random_record(std::uint64_t& state) {
  // Covers the empty text, quotes and backslashes, multi-byte UTF-8, control characters that need
  // escaping, and lengths of 16 and 17 bytes.
  static const char* const kTexts[] = {"", "x", "North America", "2024-05-01T10:30:00", "q\"uote", "ba\\ck",
                                       "t\xC3\xA9l\xC3\xA9", "\xE5\xA3\xB2\xE4\xB8\x8A", "tab\there\n", "\x01\x1F",
                                       "exactly sixteen!", "seventeen bytes.."};
  // Zero, both sides of the step from one digit to two, and the largest 32-bit key, which has ten
  // digits.
  static const std::uint32_t kKeys[] = {0, 1, 9, 10, 99, 12345, 4294967295u};
  Record r;
  // The first draw only decides; a second one is taken when the largest 64-bit number is not
  // chosen. Adding or removing a draw here changes every later record of the run.
  r.record_id = next(state) % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() : next(state) % 100000;
  r.version = next(state) % 7;
  for (std::uint32_t key : kKeys) {
    const std::uint64_t pick = next(state) % 12;
    // Picks 8 to 11 leave the key out, about one time in three. The continue also skips the
    // version draw below, so field_versions holds only keys that fields holds too.
    if (pick >= 8) continue;
    switch (pick) {
      case 0: r.fields.try_emplace(key, Value()); break;
      case 1: r.fields.try_emplace(key, Value(next(state) % 2 == 0)); break;
      case 2: r.fields.try_emplace(key, Value(next(state))); break;
      // The shift leaves at most 2^63 - 1, so negating and then subtracting one cannot overflow: a
      // draw shifted to 0 gives -1, and the largest gives -2^63, the lowest 64-bit integer.
      case 3: r.fields.try_emplace(key, Value(-static_cast<std::int64_t>(next(state) >> 1) - 1)); break;
      // Hundredths from 0.00 to 99999.99, many of which have no exact binary form and so depend on
      // the digits written being enough to read them back.
      case 4: r.fields.try_emplace(key, Value(static_cast<double>(next(state) % 10'000'000) / 100.0)); break;
      case 5: r.fields.try_emplace(key, Value(Array{Value(1), Value("a")})); break;
      // Picks 6 and 7 both land here, so texts come up twice as often as any other kind.
      default: r.fields.try_emplace(key, Value(kTexts[next(state) % std::size(kTexts)])); break;
    }
    // Half of the cells present get a version: one in five of those is the largest 64-bit number,
    // the rest are 0 to 8.
    if (next(state) % 2 == 0) r.field_versions.try_emplace(key, next(state) % 5 == 0 ? ~std::uint64_t{0} : next(state) % 9);
  }
  r.deleted = next(state) % 4 == 0;
  if (next(state) % 4 == 0) r.key = kTexts[next(state) % std::size(kTexts)];
  return r;
}

// Compact text takes the one-step ways; the same records laid out pretty take the general ones at
// every member. Both must read back what was written, alone and as the delta lines of a frame.
TEST(CompactTokenPaths, RandomRecordsReadTheSameCompactAndPretty) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::vector<DeltaEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    const Record r = random_record(state);
    const std::string compact = write_json_text(r);
    const std::string pretty = write_json_pretty(r);
    auto from_compact = read_record_json(compact);
    auto from_pretty = read_record_json(pretty);
    // These two must be ASSERT, since the lines below dereference the results. The message, with
    // its call to error(), is evaluated only when the check fails.
    ASSERT_TRUE(from_compact) << compact << ": " << from_compact.error().to_string();
    ASSERT_TRUE(from_pretty) << pretty << ": " << from_pretty.error().to_string();
    EXPECT_EQ(*from_compact, r) << compact;
    EXPECT_EQ(*from_pretty, r) << pretty;
    // The index in the name makes each entry different, so a lost or swapped line shows even if
    // two records happen to be equal.
    entries.push_back({"op-" + std::to_string(i), r});
  }
  std::string lines;
  // All 2000 entries go into one buffer. Some texts hold a newline, which must come out escaped,
  // or it would split its entry across two lines.
  append_json_lines<DeltaEntry>(lines, entries);
  auto read = read_entry_lines<DeltaEntry>(lines);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, entries);
}

// The text sinks write a cell as the value writer does, for every kind and for texts of every
// length around the sizes their copies are made in.
TEST(CompactTokenPaths, CellsComeOutAsTheValueWriterWritesThem) {
  // Ends of the integer ranges, negative zero, floats of very different sizes, and NaN and
  // infinity, for which JSON has no number. The list holds no arrays or objects, so one reference
  // text can serve both the compact and the pretty sink.
  std::vector<Value> cells = {Value(), Value(true), Value(false), Value(std::uint64_t{0}),
                              Value(std::numeric_limits<std::uint64_t>::max()),
                              Value(std::numeric_limits<std::int64_t>::min()), Value(-1),
                              Value(-0.0), Value(1e15), Value(1e16), Value(0.00001), Value(1e-6),
                              Value(std::numeric_limits<double>::denorm_min()),
                              Value(std::numeric_limits<double>::max()), Value(std::nan("")),
                              Value(-std::numeric_limits<double>::infinity())};
  // Bytes are picked one at a time, so the two bytes of \xC3\xA9 often come apart and leave
  // invalid UTF-8. That does no harm here, because the texts are only written and compared, not
  // read back. The slash also ends the \xA9 escape; a hex digit in its place would be taken as
  // part of it.
  const std::string alphabet = "ab\"\\\n\x01\x7F\xC3\xA9/ z";
  std::uint64_t state = 0xD1B54A32D192ED03u;
  // Lengths 0 to 40 with six texts each add 246 cells. The first of each six is all 'p', the other
  // five mix in bytes that need escaping.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (int k = 0; k < 6; ++k) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i)
        text += k == 0 ? 'p' : alphabet[next(state) % alphabet.size()];  // k == 0: nothing to escape
      cells.emplace_back(text);
    }
  }
  for (const Value& cell : cells) {
    // The value writer's text is the reference; both sinks must reproduce it inside their own
    // punctuation.
    const std::string alone = to_compact(cell);
    std::string out;
    CompactSink compact(out);
    compact.begin_array();
    // Writing the cell twice checks the comma and also that the first write leaves the sink and
    // its text ready for the next: true must give [true,true].
    compact.value(cell);
    compact.value(cell);
    compact.end_array();
    EXPECT_EQ(out, "[" + alone + "," + alone + "]");
    std::string pretty_out;
    PrettySink pretty(pretty_out);
    pretty.begin_object();
    pretty.key("c");
    // Here the cell follows a key instead of a bracket or comma, so the sink must not put a
    // separator of its own before it.
    pretty.value(cell);
    pretty.end_object();
    EXPECT_EQ(pretty_out, "{\n  \"c\": " + alone + "\n}");
  }
}

// Floats of random bits: the shortest digits that read back to the same double (libstdc++'s
// shortest form as the outside judge), the same text through a sink as through write_float.
TEST(CompactTokenPaths, FloatsOfRandomBitsKeepTheirShortestDigits) {
  std::uint64_t state = 0xA0761D6478BD642Fu;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = next(state);
    // Every other turn keeps the sign and the 52 fraction bits and sets the exponent field to 1000
    // to 1089. With the bias of 1023 that gives magnitudes from 2^-23 to just under 2^67, and
    // never NaN or infinity. The other turns use the bits as drawn, so those can be any double.
    if (i % 2 == 0) bits = (bits & 0x800FFFFFFFFFFFFFull) | ((1000 + bits % 90) << 52);  // near 1e-6 .. 1e16
    double d;
    // Copying the bytes gives the double with exactly these bits; a cast would convert the
    // integer's value instead.
    std::memcpy(&d, &bits, sizeof d);
    std::string alone;
    write_float(alone, d);
    std::string out;
    CompactSink sink(out);
    sink.number(d);
    ASSERT_EQ(out, alone);
    // Must come before the parsing below, since "null" is not a number from_chars can read.
    if (!std::isfinite(d)) {
      EXPECT_EQ(out, "null");
      continue;
    }
    double back = 0;
    ASSERT_EQ(std::from_chars(out.data(), out.data() + out.size(), back).ec, std::errc()) << out;
    // Compares bytes rather than values, because == would take -0.0 and 0.0 for the same number.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << out;
    char shortest[64];
    // Without a precision, to_chars gives the fewest digits that read back to d. That is at most
    // 24 characters for a double in this form, so 64 is ample. It adds no terminating zero, hence
    // the loop's bound at end.
    const char* end = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
    std::string digits;
    for (const char* p = shortest; p != end && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') digits += *p;
    // Reduces the written text to its significant digits, so plain and exponent notation compare
    // alike. For 0.00125 the reference is 1.25e-03, or "125"; the plain form gives "000125" and
    // loses its leading zeros. For 1500.0 the reference is "15" and "15000" loses trailing zeros
    // down to that length. Zeros are the only digits dropped, so a surplus digit such as a final 1
    // still fails. The size check keeps one digit for zero itself.
    std::string written;
    for (char c : out.substr(0, out.find('e')))
      if (c >= '0' && c <= '9') written += c;
    while (written.size() > 1 && written.front() == '0') written.erase(0, 1);
    while (written.size() > digits.size() && written.back() == '0') written.pop_back();
    EXPECT_EQ(written, digits) << out;
  }
}

// Numeric keys must become quoted digits by three routes: compact text, pretty text and a Value
// tree. The keys include zero and the largest 32-bit number, at one and ten digits.
TEST(CompactTokenPaths, WholeNumberKeysAreWrittenAsTheirDigits) {
  const FieldValues fields{{0, Value(1)}, {10, Value("a")}, {4294967295u, Value()}};
  EXPECT_EQ(write_json_text(fields), R"({"0":1,"10":"a","4294967295":null})");
  EXPECT_EQ(write_json_pretty(fields), "{\n  \"0\": 1,\n  \"10\": \"a\",\n  \"4294967295\": null\n}");
  // The keys become member names in the Value before any text is made. These three sort alike as
  // numbers and as text, so the expected string fits either order.
  const Value as_value = write_json_value(fields);
  EXPECT_EQ(to_compact(as_value), R"({"0":1,"10":"a","4294967295":null})");
}

}  // namespace
}  // namespace tabrix::core::json::compact_token_paths_test
