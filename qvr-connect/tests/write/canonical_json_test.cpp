/*
 * Checks the canonical JSON that write approvals are hashed from, from its smallest parts up to
 * the finished digest. Tables for numbers, strings and UTF-16 ordering come first, then whole
 * values, then actions built by write_action_json from an operation, a target, keys and bindings.
 * Two helpers take the same action, one to its canonical text and one to its fingerprint, so a
 * test can show that equal text gives an equal digest. The last test compares number writing with
 * Node and is skipped where Node is missing.
 */
#include "write/canonical_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/write/write_step.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::connect {
namespace canonical_json_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using core::BindingValueSource;

// A binding with the members given; g++ warns of designated initializers that leave members out.
struct CanonicalBinding {
  Binding b;
  CanonicalBinding(std::string parameter, BindingValueSource source) {
    b.parameter = std::move(parameter);
    b.source = source;
  }
  // Each setter assigns through the comma operator and returns the builder itself, so calls chain
  // on a temporary. A member whose setter is not called keeps Binding's default, which is how the
  // tables tell an unset patch from patch false.
  CanonicalBinding& field(std::string f) { return b.field = std::move(f), *this; }
  CanonicalBinding& patch(bool p) { return b.patch = p, *this; }
  CanonicalBinding& list_mode(core::ListMode m) { return b.list_mode = m, *this; }
  CanonicalBinding& delimiter(std::string d) { return b.delimiter = std::move(d), *this; }
  CanonicalBinding& value(json::Value v) { return b.value = std::move(v), *this; }
  operator Binding() const { return b; }
};

// Text that does not parse fails the test but still returns a null value, so the caller carries on
// without reading an empty result.
json::Value canonical_parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(CanonicalNumber, Table) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    json::Value number;
    std::string_view text;
  };
  const Case cases[] = {
      {1, "1"},
      {1.0, "1"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {0.000001, "0.000001"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.0, "0"},
      {-0.0, "0"},
      {kNaN, "0"},
      {kInf, "0"},
      {-kInf, "0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-42, "-42"},
      // Integers are written exactly, past 2^53 too; as floats they would print 9007199254740992.
      {std::uint64_t{9007199254740993u}, "9007199254740993"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {9007199254740993.0, "9007199254740992"},
      {"7", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_canonical_number(c.number), c.text) << c.text;
  // Read from text: integers stay exact, a number with a point or an exponent is a float.
  EXPECT_EQ(canonical_json_text(canonical_parsed("[9007199254740993,-0,1E2,1.0,-0.0,12345678901234567890]")),
            "[9007199254740993,0,100,1,0,12345678901234567890]");
}

TEST(CanonicalString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"a\tb\x1f", "\"a\\tb\\u001f\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\"\\", "\"\\\"\\\\\""},
      {std::string_view("\x00\x01\x0b", 3), "\"\\u0000\\u0001\\u000b\""},
      {"\xc3\xa9/\x7f", "\"\xc3\xa9/\x7f\""},
      {"\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    write_canonical_string(c.text, out);
    EXPECT_EQ(out, "x" + std::string(c.written)) << c.written;
  }
}

TEST(CompareUtf16, CodeUnitsThenBytes) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    strong_ordering order;
  };
  // An accented e is the unit E9 and sorts after z, which is 7A. The last two emoji share the lead
  // D83D and are told apart by their trails, DE00 and DE01.
  const Case cases[] = {
      {"a", "b", strong_ordering::less},
      {"a", "ab", strong_ordering::less},
      {"", "a", strong_ordering::less},
      {"ab", "ab", strong_ordering::equal},
      {"\xc3\xa9", "z", strong_ordering::greater},
      // U+FFFF against U+1F600: the pair's lead D83D sorts first, unlike the code points.
      {"\xef\xbf\xbf", "\xf0\x9f\x98\x80", strong_ordering::greater},
      {"\xee\x80\x80", "\xf0\x9f\x98\x80", strong_ordering::greater},
      {"\xed\x9f\xbf", "\xf0\x9f\x98\x80", strong_ordering::less},  // U+D7FF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", strong_ordering::less},
      // A stray byte counts as its value's unit; ties with U+00FF are broken by the bytes.
      {"\xff", "\xc3\xbf", strong_ordering::greater},
      {"\xc3\xbf", "\xff", strong_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_utf16(c.a, c.b), c.order) << c.a << " " << c.b;
    // Comparing zero with an ordering reverses it, so less becomes greater and equal stays.
    // Swapping the arguments must give exactly that, or a sort using this function would have no
    // consistent order.
    EXPECT_EQ(compare_utf16(c.b, c.a), 0 <=> c.order) << c.a << " " << c.b;
  }
}

TEST(CanonicalJson, SortsMembersByUtf16AndKeepsArrays) {
  // The key order of RFC 8785's sorting example.
  const json::Value keys = canonical_parsed(
      R"({"\u20ac":"Euro","\r":"CR","\ufb33":"Hebrew","1":"One","\ud83d\ude00":"Smiley","\u0080":"Control","\u00f6":"Latin"})");
  // The smiley comes before the Hebrew letter although its code point is larger: its first unit
  // D83D is below FB33. Sorting by the UTF-8 bytes would swap the two, since F0 is above EF.
  EXPECT_EQ(canonical_json_text(keys),
            "{\"\\r\":\"CR\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin\",\"\xe2\x82\xac\":\"Euro\","
            "\"\xf0\x9f\x98\x80\":\"Smiley\",\"\xef\xac\xb3\":\"Hebrew\"}");
  // Whitespace goes and an empty key sorts first. Members are sorted inside the array's object
  // too, while the array's elements keep their places.
  EXPECT_EQ(canonical_json_text(canonical_parsed(R"( { "b" : [ 3, {"z":null,"y":true} , [] ], "a" : {} , "": false } )")),
            R"({"":false,"a":{},"b":[3,{"y":true,"z":null},[]]})");
  EXPECT_EQ(canonical_json_text(canonical_parsed(R"({"b":{"d":1,"c":2},"a":[2,1]})")),
            canonical_json_text(canonical_parsed(R"({"a":[2,1],"b":{"c":2,"d":1}})")));
}

// One action in full: each kind of binding member, a constant whose object is built out of order.
struct CanonicalAction {
  core::WriteOperation operation = core::WriteOperation::Update;
  WriteStepTarget target = WriteStepTable{"dbo.Orders"};
  std::vector<std::string> keys = {"id"};
  std::vector<Binding> bindings;
};

// Builds the same action either way; reversed only swaps the order in which the constant's members
// a and b are inserted. Equal canonical text for both therefore shows that build order does not
// reach the fingerprint.
CanonicalAction canonical_sample_action(bool reversed) {
  CanonicalAction action;
  const Binding id = CanonicalBinding("id", BindingValueSource::Key).field("id");
  const Binding amount = CanonicalBinding("amount", BindingValueSource::New).field("amount").patch(true);
  Binding note = CanonicalBinding("note", BindingValueSource::Const);
  json::Object constant;
  if (reversed) {
    constant.insert("b", 1);
    constant.insert("a", json::Array{1.5, "x"});
  } else {
    constant.insert("a", json::Array{1.5, "x"});
    constant.insert("b", 1);
  }
  note.value = json::Value(std::move(constant));
  const Binding tags =
      CanonicalBinding("tags", BindingValueSource::New).field("tags").list_mode(core::ListMode::Delimited).delimiter(",");
  action.bindings = {id, amount, note, tags};
  return action;
}

std::string canonical_action_text(const CanonicalAction& a) {
  return canonical_json_text(write_action_json(a.operation, write_step_target_json(a.target), a.keys, a.bindings));
}

std::string canonical_action_fingerprint(const CanonicalAction& a) {
  return fingerprint_write_action(a.operation, write_step_target_json(a.target), a.keys, a.bindings);
}

TEST(WriteActionJson, BuildOrderAndCanonicalText) {
  const CanonicalAction action = canonical_sample_action(false);
  const json::Value built = write_action_json(action.operation, write_step_target_json(action.target), action.keys,
                                              action.bindings);
  // The compact writer keeps the order of building, operation first and each binding's parameter
  // first, so this pins the builder apart from the sorting. A table target still writes
  // queryTextId as 0 and statement and textHash as null.
  EXPECT_EQ(json::to_compact(built),
            R"({"operation":"update","target":{"kind":"table","object":{"name":"dbo.Orders","type":"table"},)"
            R"("queryTextId":0,"statement":null,"textHash":null},"keys":["id"],"bindings":[)"
            R"({"parameter":"id","source":"key","field":"id"},)"
            R"({"parameter":"amount","source":"new","field":"amount","patch":true},)"
            R"({"parameter":"note","source":"const","value":{"a":[1.5,"x"],"b":1}},)"
            R"({"parameter":"tags","source":"new","field":"tags","listMode":"delimited","delimiter":","}]})");
  const std::string canonical =
      R"({"bindings":[{"field":"id","parameter":"id","source":"key"},)"
      R"({"field":"amount","parameter":"amount","patch":true,"source":"new"},)"
      R"({"parameter":"note","source":"const","value":{"a":[1.5,"x"],"b":1}},)"
      R"({"delimiter":",","field":"tags","listMode":"delimited","parameter":"tags","source":"new"}],)"
      R"("keys":["id"],"operation":"update",)"
      R"("target":{"kind":"table","object":{"name":"dbo.Orders","type":"table"},"queryTextId":0,"statement":null,"textHash":null}})";
  EXPECT_EQ(canonical_action_text(action), canonical);
  EXPECT_EQ(canonical_action_text(canonical_sample_action(true)), canonical);
  // The digest of that text as Python's hashlib gives it: approvals stored on this computer keep it.
  EXPECT_EQ(canonical_action_fingerprint(action), "de253411b0aec079cb42d72607d83fb1879b08efb51fac534cc79094f630c84d");
  EXPECT_EQ(canonical_action_fingerprint(canonical_sample_action(true)), canonical_action_fingerprint(action));
}

TEST(WriteActionJson, BindingMembers) {
  struct Case {
    Binding binding;
    std::string_view canonical;
  };
  // An unset member is left out, while false is kept: patch false and a constant false are both
  // written. A constant that is null is not written.
  const Case cases[] = {
      {CanonicalBinding("a", BindingValueSource::New), R"({"parameter":"a","source":"new"})"},
      {CanonicalBinding("a", BindingValueSource::New).patch(false), R"({"parameter":"a","patch":false,"source":"new"})"},
      {CanonicalBinding("@c", BindingValueSource::Const).value(json::Value()), R"({"parameter":"@c","source":"const"})"},
      {CanonicalBinding("@c", BindingValueSource::Const).value(false),
       R"({"parameter":"@c","source":"const","value":false})"},
      {CanonicalBinding("@u", BindingValueSource::User).value("email"),
       R"({"parameter":"@u","source":"user","value":"email"})"},
      {CanonicalBinding("@l", BindingValueSource::Key).list_mode(core::ListMode::Native),
       R"({"listMode":"native","parameter":"@l","source":"key"})"},
      {CanonicalBinding("r", BindingValueSource::RecordId), R"({"parameter":"r","source":"recordId"})"},
  };
  for (const Case& c : cases) {
    // Passes a span over the one binding, with no keys and a null target, so the expected text
    // differs between rows only in the binding.
    const json::Value action = write_action_json(core::WriteOperation::Insert, json::Value(), {}, {&c.binding, 1});
    EXPECT_EQ(canonical_json_text(action), R"({"bindings":[)" + std::string(c.canonical) +
                                               R"(],"keys":[],"operation":"insert","target":null})");
  }
}

// Two large ids that one float cannot tell apart still make two approvals.
TEST(WriteActionFingerprint, LargeIntegerConstantsStayApart) {
  // Returns the digest and hands the canonical text out through the pointer, so that the
  // assertions can look at both. The pointer must not be null.
  const auto fingerprint_of = [](const json::Value& constant, std::string* text) {
    CanonicalAction action;
    action.operation = core::WriteOperation::Delete;
    action.bindings = {CanonicalBinding("id", BindingValueSource::Const).value(constant)};
    *text = canonical_action_text(action);
    return canonical_action_fingerprint(action);
  };
  std::string odd_text;
  std::string even_text;
  // As doubles both would be 9007199254740992, so the digests differ only while the integers are
  // kept whole from the value to the text.
  const std::string odd = fingerprint_of(json::Value(std::uint64_t{9007199254740993u}), &odd_text);
  const std::string even = fingerprint_of(json::Value(std::uint64_t{9007199254740992u}), &even_text);
  EXPECT_NE(odd, even);
  EXPECT_NE(odd_text.find(R"("value":9007199254740993})"), std::string::npos) << odd_text;
  EXPECT_NE(even_text.find(R"("value":9007199254740992})"), std::string::npos) << even_text;
  std::string parsed_text;
  EXPECT_EQ(fingerprint_of(canonical_parsed("9007199254740993"), &parsed_text), odd);

  for (const std::string& f : {odd, even}) {
    ASSERT_EQ(f.size(), 64u);
    EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
  }
}

// ECMAScript's own String(x) over random doubles of every magnitude, in one run of Node.
TEST(CanonicalNumber, AgreesWithNodeOnRandomDoubles) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  std::mt19937_64 rng(77);
  std::vector<double> values;
  values.reserve(100000);
  while (values.size() < 100000) {
    const auto signed_random = [&rng] { return static_cast<double>(static_cast<std::int64_t>(rng())); };
    double x = 0;
    // The slot number picks the kind of double, so a rejected value is drawn again for the same
    // slot and the kinds stay equal in number. The second kind divides a random integer by up to
    // 2^63, the third spreads values below a million over powers of ten from -25 to 24, and the
    // last gives powers of two from 2^-1000 to 2^999.
    switch (values.size() % 4) {
      case 0: x = std::bit_cast<double>(rng()); break;  // any bits: every exponent
      case 1: x = signed_random() / std::ldexp(1.0, static_cast<int>(rng() % 64)); break;
      case 2: x = std::fmod(signed_random(), 1e6) * std::pow(10.0, static_cast<int>(rng() % 50) - 25); break;
      default: x = std::ldexp(rng() % 2 ? -1.0 : 1.0, static_cast<int>(rng() % 2000) - 1000); break;
    }
    // NaN and the infinities are written as 0 here but by name in Node, so they cannot be
    // compared.
    if (std::isfinite(x) && x != 0) values.push_back(x);
  }
  std::string input;
  input.reserve(values.size() * 17);
  char line[24];
  for (const double x : values) {
    // Sends the bits, not a decimal text, so that no rounding comes between the two programs. The
    // digits run from the highest, which is what readDoubleBE expects.
    std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
    input += line;
  }
  const core::test::TempFolder folder;
  const auto script = folder.write("numbers.js",
                                   "const lines = require('fs').readFileSync(0, 'utf8').trim().split('\\n');\n"
                                   "const out = lines.map(h => String(Buffer.from(h, 'hex').readDoubleBE(0)));\n"
                                   "process.stdout.write(out.join('\\n') + '\\n');\n");
  const std::optional<std::string> printed = core::test::run_program("node '" + script.string() + "'", input);
  ASSERT_TRUE(printed.has_value());
  std::istringstream lines(*printed);
  std::string expected;
  std::size_t i = 0;
  int mismatches = 0;
  for (; std::getline(lines, expected) && i < values.size(); ++i) {
    const std::string ours = write_canonical_number(json::Value(values[i]));
    if (ours != expected && ++mismatches <= 10) ADD_FAILURE() << "ours " << ours << ", node " << expected;
  }
  // Catches output that stopped early, which would otherwise pass with the lines it had.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(mismatches, 0);
}

}  // namespace canonical_json_test
}  // namespace qvr::connect
