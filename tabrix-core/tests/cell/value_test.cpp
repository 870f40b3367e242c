/*
 * Checks how stored values become text and which values a field of a given type accepts. Number
 * printing comes first, because cell texts build on the same forms; it is compared with fixed
 * strings and, where node is installed, with the output of a JavaScript engine. Trimming and the
 * text modes follow, then acceptance by field type. The key tests come last and join cell texts
 * with the separator byte 0x1f, so they rest on the modes checked before them.
 */
#include "tabrix-core/cell/value.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/write.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

namespace tabrix::core {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Plain notation runs from 1e-6 up to just below 1e21, with an exponent outside that range. Digits
// are the fewest that read back as the same double, so 0.1 + 0.2 needs seventeen. The literal
// 9007199254740993 is 2^53 + 1, which no double holds, so it is already ...992 before printing.
TEST(FormatNumber, NumberToStringForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {0.00000015, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_number(c.value), c.text);
}

// Every finite double must print as the JavaScript engine prints it; node is the reference.
TEST(FormatNumber, AgreesWithJavaScriptOnRandomDoubles) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  // A fixed seed repeats the same bit patterns on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261216);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    double d = std::bit_cast<double>(rng());  // every exponent range, equally often
    // Patterns with all exponent bits set are infinities or NaN, about 1 in 2048; the fixed cases
    // above cover those.
    if (std::isfinite(d)) values.push_back(d);
  }
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  for (int i = 0; i < 50000; ++i) values.push_back(unit(rng));  // ordinary magnitudes
  for (int i = 0; i < 20000; ++i)
    values.push_back(std::round(unit(rng) * 1000) / 1000);  // short decimals, as users type them
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 53), std::int64_t{1} << 53);
  // The growing shift spreads the magnitudes: without it nearly all values would have fifteen or
  // sixteen digits, while a shift of 52 leaves between -2 and 2.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<double>(whole(rng) >> (i % 53)));  // whole numbers
  for (std::int64_t edge : {std::int64_t{1} << 53, std::int64_t{1000000000000000}, std::int64_t{1} << 31}) {
    for (std::int64_t d = -2; d <= 2; ++d) {
      values.push_back(static_cast<double>(edge + d));
      values.push_back(-static_cast<double>(edge + d));
    }
  }
  // Both ends run past the range of a double: 10^-330 becomes 0 and 10^310 infinity, so the second
  // line also yields -0 and -Infinity.
  for (int e = -330; e <= 310; ++e) {  // the boundaries between notations
    values.push_back(std::pow(10.0, e));
    values.push_back(-1.5 * std::pow(10.0, e));
  }

  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test runs going on at the same time from sharing an input file.
  const auto in = dir / ("format_number_in_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, which flushes it, before node opens the file.
    std::ofstream f(in);
    // Values travel as the hex of their bits, so no decimal printing or parsing can alter them on
    // the way.
    for (double d : values) f << std::hex << std::bit_cast<std::uint64_t>(d) << '\n';
  }
  // The script holds single quotes only, because the shell command wraps it in double quotes.
  // DataView writes and reads big-endian by default, so the bits come back as the same double. The
  // final newline lets the loop below find an end for the last answer too.
  const std::string script =
      "const fs=require('fs');const b=new DataView(new ArrayBuffer(8));"
      "const out=fs.readFileSync(process.argv[1],'utf8').trim().split('\\n').map(h=>{"
      "b.setBigUint64(0,BigInt('0x'+h));return String(b.getFloat64(0));});"
      "process.stdout.write(out.join('\\n')+'\\n');";
  const std::string command = "node -e \"" + script + "\" " + in.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  // The pipe is drained before it is closed; otherwise node could be cut off while still writing.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove(in);

  std::size_t pos = 0, mismatches = 0;
  for (double d : values) {
    const std::size_t end = output.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = output.substr(pos, end - pos);
    pos = end + 1;
    // The count goes up for each mismatch, but details are printed for the first ten alone.
    if (format_number(d) != expected && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << d << ": " << format_number(d) << " vs " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

// Trimming works on whole code points from both ends and leaves inner spaces. It stops at the
// first one that is not white space, so the space after U+200B stays.
TEST(TrimText, UnicodeWhiteSpaceAndByteOrderMark) {
  EXPECT_EQ(trim_text("\xEF\xBB\xBF a b\t"), "a b");
  EXPECT_EQ(trim_text("\u3000\u00a0x\u2028\u0085"), "x");
  EXPECT_EQ(trim_text("\u200b x"), "\u200b x");  // zero width space is not White_Space
  EXPECT_EQ(trim_text(" \t "), "");
  EXPECT_EQ(trim_text("\xff \xc3"), "\xff \xc3");  // broken UTF-8 stays
}

// Mode 0 trims, mode 1 keeps the text, and mode 2 rewrites a valid time with an offset to UTC:
// 10:00+01:00 becomes 09:00:00Z. A time without an offset, or with month 13 or offset 24:00, stays
// as it is. Integers print through a double, so 2^53 + 1 loses its last unit. Arrays and objects
// become compact JSON, where 1.0 keeps its fraction and inner texts are not trimmed.
TEST(CellText, ByKindAndMode) {
  const std::string bom_tab = "\xEF\xBB\xBFx\t";
  struct Case {
    TextMode mode;
    std::optional<Value> value;
    std::string text;
  };
  const Case cases[] = {
      {0, std::nullopt, ""},
      {0, Value(), ""},
      {0, Value(""), ""},
      {0, Value(true), "true"},
      {1, Value(false), "false"},
      {0, Value(1.0), "1"},
      {0, Value(1u), "1"},
      {0, Value(std::int64_t{1}), "1"},
      {0, Value(-0.0), "0"},
      {0, Value((std::uint64_t{1} << 53) + 1), "9007199254740992"},
      {0, Value(std::int64_t{-5}), "-5"},
      {0, Value(bom_tab), "x"},
      {1, Value(bom_tab), bom_tab},
      {2, Value(" x "), " x "},
      {2, Value("2024-03-01T10:00+01:00"), "2024-03-01T09:00:00Z"},
      {2, Value("2024-03-01T10:00"), "2024-03-01T10:00"},
      {2, Value("2024-13-01T10:00:00Z"), "2024-13-01T10:00:00Z"},
      {2, Value("2024-03-01T10:00:00+24:00"), "2024-03-01T10:00:00+24:00"},
      {7, Value("2024-03-01T10:00:00.000Z"), "2024-03-01T10:00:00Z"},
      {0, Value(Array{1.0}), "[1.0]"},
      {0, Value(Object{{"b", 1}, {"a", " x "}}), R"({"b":1,"a":" x "})"},
  };
  for (const Case& c : cases) EXPECT_EQ(cell_text(c.mode, c.value), c.text);
}

// No mode applies in `value_text`, so even a time with an offset keeps its spelling.
TEST(ValueText, TextsAreNeverChanged) {
  const std::string bom_tab = "\xEF\xBB\xBFx\t";
  EXPECT_EQ(value_text(Value(bom_tab)), bom_tab);
  EXPECT_EQ(value_text(Value("2024-03-01T10:00+01:00")), "2024-03-01T10:00+01:00");
  EXPECT_EQ(value_text(std::nullopt), "");
  EXPECT_EQ(value_text(Value()), "");
  EXPECT_EQ(value_text(Value(2.5)), "2.5");
  EXPECT_EQ(value_text(Value(Array{Value("a")})), R"(["a"])");
  EXPECT_EQ(text_by_mode(0, " a "), "a");
  EXPECT_EQ(text_by_mode(1, " a "), " a ");
  EXPECT_EQ(text_by_mode(2, "2024-03-01T10:00Z"), "2024-03-01T10:00:00Z");
}

// The outer result says whether the value was accepted, the inner optional what to store. Null is
// accepted for each type and gives an empty optional.
TEST(AcceptValueForType, ByTypeAndKind) {
  const std::optional<Value> none;
  struct Case {
    FieldType type;
    Value value;
    bool accepted;
  };
  const Case cases[] = {
      {FieldType::Number, 2.5, true},
      {FieldType::Number, 3u, true},
      {FieldType::Number, std::nan(""), false},
      {FieldType::Number, std::numeric_limits<double>::infinity(), false},
      {FieldType::Number, "3", false},
      {FieldType::Text, "x", true},
      {FieldType::Text, 3u, false},
      {FieldType::Date, "2024-03-01", true},
      {FieldType::Date, "2024-03-01T10:00", true},
      {FieldType::Date, "2024-13-45", true},  // shape only; ranges are checked when read
      {FieldType::Date, "01/03/2024", false},
      {FieldType::Date, "2024-03-01T10:00Z", false},
      {FieldType::Date, 3u, false},
  };
  for (const Case& c : cases) {
    auto r = accept_value_for_type(c.type, c.value);
    ASSERT_EQ(r.has_value(), c.accepted) << json::to_compact(c.value);
    if (r) {
      EXPECT_EQ(*r, c.value);
    }
  }
  for (FieldType t : {FieldType::Text, FieldType::Number, FieldType::Date}) {
    EXPECT_FALSE(accept_value_for_type(t, true)) << field_type_label(t);
    EXPECT_FALSE(accept_value_for_type(t, Array{})) << field_type_label(t);
    EXPECT_EQ(accept_value_for_type(t, Value()).value(), none) << field_type_label(t);
  }
}

TEST(KeyText, JoinsCellTextsAndSplitsBack) {
  const FieldValues fields{{1, " EU "}, {2, 7u}, {4, Value()}};
  const std::pair<std::uint32_t, TextMode> cells[] = {{1, 0}, {2, 1}};
  // The literal is split because a hex escape takes in all hex digits that follow, so `\x1f7`
  // would be one escape.
  EXPECT_EQ(key_cells_text(fields, cells), "EU\x1f" "7");
  const std::pair<std::uint32_t, TextMode> with_missing[] = {{3, 0}, {4, 0}, {1, 1}};
  // Field 3 is absent and field 4 null; both give empty text but keep their separators, so
  // positions stay aligned.
  EXPECT_EQ(key_cells_text(fields, with_missing), "\x1f\x1f EU ");
  const std::uint32_t numbers[] = {1, 2, 3};
  EXPECT_EQ(key_values_text(fields, numbers), " EU \x1f" "7\x1f");

  // n separators give n + 1 parts, so empty text splits into one empty part, not none.
  EXPECT_EQ(split_key_text("EU\x1f" "7"), (std::vector<std::string>{"EU", "7"}));
  EXPECT_EQ(split_key_text(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_key_text("a\x1f"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(default_tls_mode(), "strict");
}

}  // namespace
}  // namespace tabrix::core
