/*
 * Checks the JSON text forms of records, index states, index delta entries, delta entries and
 * history entries, and the way an index delta moves record ids between postings. Most tests run a
 * table of cases: a text is read or a value written, then compared with an exact result or an
 * exact error message with its column. A record's text can be read by `read_record_json`, by
 * `read_written_record`, which may decline a text, and by `read_written_fields`, which fills a
 * reusable `RecordFieldScan`. The first is the measure for the other two: what they take must give
 * the same values. Python's json module serves as an outside measure for single cells.
 */
#include "tabrix-core/storage/record.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

// Starts from an empty string because `write_record_json` appends to its output and does not clear
// it.
std::string written(const Record& r) {
  std::string out;
  write_record_json(r, out);
  return out;
}

// Each case goes both ways, so the stored text and the value are pinned together. The third case
// lists field 12 before field 4 and still expects 4 first, expects 1.0 to keep its fraction, and
// gives a version to field 30, which has no cell. `deleted` and `key` are written only when set,
// as the first two cases show. The literal "EU\x1F" "7" is split because a hex escape takes every
// hex digit that follows, so the 7 would otherwise join it.
TEST(RecordJson, WritesTheStoredForm) {
  struct Case {
    Record record;
    const char* json;
  } cases[] = {
      {{7, 3, {{1, "North"}, {4, 12.5}}, {{1, 1}, {4, 3}}, false, std::nullopt},
       R"({"recordId":7,"version":3,"fields":{"1":"North","4":12.5},"fieldVersions":{"1":1,"4":3}})"},
      {{1, 1, {}, {}, false, std::nullopt}, R"({"recordId":1,"version":1,"fields":{},"fieldVersions":{}})"},
      {{2, 5, {{12, nullptr}, {4, 1.0}}, {{12, 5}, {4, 2}, {30, 5}}, true, "EU\x1F" "7"},
       R"({"recordId":2,"version":5,"fields":{"4":1.0,"12":null},"fieldVersions":{"4":2,"12":5,"30":5},)"
       R"("deleted":true,"key":"EU\u001f7"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.record), c.json);
    auto back = read_record_json(c.json);
    // The assertion has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.record);
  }
  // Text already in the output must survive: the record is added after the "x".
  std::string appended = "x";
  write_record_json(cases[1].record, appended);
  EXPECT_EQ(appended, std::string("x") + cases[1].json);
}

// Member order is free, unknown members are skipped with whatever they nest, and a null `key`
// reads as none. A field id that occurs twice keeps its last cell, so "South" gives way to
// "North". In the array form the values stand by position, and the last two, `deleted` and `key`,
// may be left off.
TEST(RecordJson, ReadsEveryAcceptedSpelling) {
  const Record plain{7, 3, {{1, "North"}}, {{1, 1}}, false, std::nullopt};
  const Record keyed{7, 3, {{1, "North"}}, {{1, 1}}, true, "k"};
  struct Case {
    const char* json;
    const Record& expected;
  } cases[] = {
      {R"({"fieldVersions":{"1":1},"fields":{"1":"North"},"version":3,"recordId":7})", plain},
      {R"({"recordId":7,"other":{"deep":[1,{"x":null}]},"version":3,"fields":{"1":"North"},"fieldVersions":{"1":1},"key":null})",
       plain},
      {R"({"recordId":7,"version":3,"fields":{"1":"South","1":"North"},"fieldVersions":{"1":1}})", plain},
      {R"([7,3,{"1":"North"},{"1":1}])", plain},
      {R"([7,3,{"1":"North"},{"1":1},false])", plain},
      {R"([7,3,{"1":"North"},{"1":1},true,"k"])", keyed},
      {" \t{\"recordId\":7,\"version\":3,\"fields\":{\"1\":\"North\"},\"fieldVersions\":{\"1\":1},\"deleted\":true,\"key\":\"k\"}\r\n",
       keyed},
  };
  for (const Case& c : cases) {
    auto read = read_record_json(c.json);
    ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

// The messages are compared whole, so the column is part of what is kept. A missing member is
// reported at the closing brace: the first text is 38 characters long and gives column 38. A
// repeated member is reported at the end of its second name, column 35. A wrong number or string
// is reported at its last character, but a list where a map belongs is reported one column before
// its bracket, 35 and not 36.
TEST(RecordJson, RefusesWithTheReadersText) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"recordId":7,"version":3,"fields":{}})", "missing field `fieldVersions` at line 1 column 38"},
      {R"({"recordId":7,"version":3,"version":4,"fields":{},"fieldVersions":{}})",
       "duplicate field `version` at line 1 column 35"},
      {R"({"recordId":1.0,"version":3,"fields":{},"fieldVersions":{}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
      {R"({"recordId":-1,"version":3,"fields":{},"fieldVersions":{}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"recordId":1,"version":3,"fields":{"4294967296":1},"fieldVersions":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"recordId":1,"version":3,"fields":{"12a":1},"fieldVersions":{}})", "expected `\"` at line 1 column 40"},
      {R"({"recordId":1,"version":3,"fields":{"+12":1},"fieldVersions":{}})",
       "invalid value: expected key to be a number in quotes at line 1 column 37"},
      {R"({"recordId":1,"version":3,"fields":{"012":1},"fieldVersions":{}})", "invalid number at line 1 column 39"},
      {R"({"recordId":1,"version":3,"fields":[],"fieldVersions":{}})",
       "invalid type: sequence, expected a map at line 1 column 35"},
      {R"({"recordId":1,"version":3,"fields":{},"fieldVersions":{"1":-2}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 61"},
      {R"({"recordId":1,"version":3,"fields":{},"fieldVersions":{},"key":5})",
       "invalid type: integer `5`, expected a string at line 1 column 64"},
      {R"([7,3,{}])", "invalid length 3, expected struct Record with 6 elements at line 1 column 8"},
      {R"([7,3,{},{},false,null,1])", "trailing characters at line 1 column 23"},
      {R"("record")", "invalid type: string \"record\", expected struct Record at line 1 column 8"},
      {R"({"recordId":1,"version":3,"fields":{},"fieldVersions":{}} x)", "trailing characters at line 1 column 59"},
  };
  for (const Case& c : cases) {
    auto read = read_record_json(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().to_string(), c.error) << c.json;
  }
}

// The writer's own form is read straight (`read_written_record`); whatever it takes must read the
// same the general way, and every record the writer writes must be taken.
TEST(RecordJson, TheWritersFormReadsStraightAsTheGeneralWayReadsIt) {
  // The numbers sit at the edges of their kinds: the largest unsigned and smallest signed 64-bit
  // integers, the smallest positive double, a negative zero, and 1.0, which must not turn into an
  // integer. 9007199254740993 is 2^53 + 1, which no double holds, so that literal is already
  // rounded to 9007199254740992.
  const std::vector<json::Value> values = {
      "", "North", "a much longer text than any that fits in place", "a\"b\\c\nd", "Z\xC3\xBCrich", "\x01",
      std::uint64_t{0}, std::uint64_t{1}, std::int64_t{-1}, 12.5, 1.0, -0.0, 1e300, 5e-324,
      std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 9007199254740993.0,
      true, false, nullptr};
  // Both ends of the 32-bit id range are here, along with ids of one, three and more digits.
  const std::uint32_t ids[] = {0, 1, 2, 7, 100, 65536, 4294967295u};
  const std::optional<std::string> keys[] = {std::nullopt, "", "k", "EU\x1F" "7"};
  // The fixed seed gives the same sequence of numbers on each run, so a failing text can be
  // produced again.
  std::mt19937 random(59);
  std::vector<std::string> texts;
  for (int n = 0; n < 300; ++n) {
    Record r;
    // The generator yields 32-bit numbers, so the widest record id has to be put in by hand; every
    // seventh record gets it.
    r.record_id = n % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : random();
    r.version = random() % 5;
    // Up to 40 fields: more than a map gathers before it takes them.
    const std::size_t fields = n % 10 == 0 ? 40 : random() % 6;
    for (std::size_t i = 0; i < fields; ++i) {
      // With 0 to 5 fields the ids come from the edge list of seven. With 40 fields the second
      // condition fails for each of them, and the ids are drawn from 0 to 999, since seven ids
      // could not fill a large map.
      const std::uint32_t id = i < std::size(ids) && fields < std::size(ids) ? ids[random() % std::size(ids)]
                                                                           : static_cast<std::uint32_t>(random() % 1000);
      // An id may be drawn twice. The later cell then replaces the earlier one, so the record can
      // end up with fewer cells than `fields`.
      r.fields.insert_or_assign(id, values[random() % values.size()]);
      // Half of the draws or so shift the version to the next id, which gives versions without a
      // cell and cells without a version. For id 4294967295 the unsigned addition wraps round to
      // 0.
      r.field_versions.insert_or_assign(id + static_cast<std::uint32_t>(random() % 2), random() % 9);
    }
    r.deleted = random() % 3 == 0;
    r.key = keys[random() % std::size(keys)];
    const std::string text = written(r);
    Record direct;
    // Declining is not allowed here: this text came from the writer itself.
    ASSERT_TRUE(read_written_record(text, direct)) << text;
    EXPECT_EQ(direct, r) << text;
    texts.push_back(text);
  }
  // Spellings of the same records that the writer never makes: each is either read straight as
  // the general way reads it, or left to the general way.
  const std::pair<const char*, const char*> rewrites[] = {
      {"{", "{ "}, {":", " : "}, {",", " ,\n"}, {"}", "} "}, {"\"fields\"", "\"other\":[1],\"fields\""},
      {"\"version\":", "\"version\":1,\"version\":"}, {"{\"1\":", "{\"01\":"}, {"\"2\":", "\"1\":"},
      {"\"fieldVersions\":{", "\"fieldVersions\":{\"4294967296\":1,"}, {"\"deleted\":true", "\"deleted\":false"},
      {"\"key\":\"k\"", "\"key\":null"}, {"}}", "}}x"}, {"\":1", "\":1.0"}, {"\":1", "\":-1"},
      {"\":true", "\":[true,{\"a\":[]}]"}, {"\":null", "\":{\"b\":1,\"b\":2}"}, {"\"North\"", "\"Nor\\u0074h\""},
  };
  // The count is taken before the loop below appends to the same vector. It keeps that loop from
  // rewriting its own results, and later tells the writer's texts from the changed ones.
  const std::size_t written_count = texts.size();
  for (std::size_t i = 0; i < written_count; ++i)
    for (const auto& [from, to] : rewrites) {
      // Only the first match is changed, wherever it falls. Replacing `":1` with `":1.0` in a
      // record whose id is 18446744073709551615 hits the id and makes it 1.08446744073709551615,
      // which is no longer an integer. Texts without a match add nothing.
      const std::size_t at = texts[i].find(from);
      if (at != std::string::npos) texts.push_back(std::string(texts[i]).replace(at, std::strlen(from), to));
    }
  for (const std::string& text : texts) {
    Record direct;
    // Declining is a valid answer for a changed spelling. Taking it is a promise, though: the
    // general way must then accept the text too and give an equal record.
    if (!read_written_record(text, direct)) continue;
    auto general = read_record_json(text);
    ASSERT_TRUE(general) << text << ": " << general.error().to_string();
    EXPECT_EQ(direct, *general) << text;
  }
  // A scan of chosen fields takes exactly the texts read straight, with their marks and cells.
  RecordFieldScan scan({0, 2, 7, 100, 4294967295u});
  // One scan object goes through all the texts, including refused ones, so anything left over from
  // an earlier record would show up as a difference in a later one.
  for (const std::string& text : texts) {
    Record direct;
    const bool took = read_written_record(text, direct);
    ASSERT_EQ(read_written_fields(text, scan), took) << text;
    if (!took) continue;
    EXPECT_EQ(scan.record_id, direct.record_id) << text;
    EXPECT_EQ(scan.version, direct.version) << text;
    EXPECT_EQ(scan.deleted, direct.deleted) << text;
    // `present` and `cells` run parallel to the list of chosen fields. A cell is compared only
    // when its mark is set, because an unset mark says nothing about what the cell slot holds.
    for (std::size_t k = 0; k < scan.fields.size(); ++k) {
      const auto found = direct.fields.find(scan.fields[k]);
      // This must be an assertion that ends the test: if a mark were set for a field the record
      // lacks, the comparison below would dereference the end of the map.
      ASSERT_EQ(scan.present[k] != 0, found != direct.fields.end()) << text;
      if (scan.present[k] != 0) {
        EXPECT_EQ(scan.cells[k], found->second) << text;
      }
    }
  }
  // A delta file's line holds a record after its operation: the same holds for those lines.
  const std::string_view delta_shapes[] = {R"({"operationId":"op-1","record":@})", R"({"operationId":"op\"2","record":@})",
                                           R"({"record":@,"operationId":"op-3"})", R"({"operationId":"op-4","record":@,"x":1})",
                                           R"({"operationId":7,"record":@})", R"( {"operationId":"op-5" , "record": @ } )"};
  // Every third text is enough here, as each one is put into all six shapes.
  for (std::size_t i = 0; i < texts.size(); i += 3) {
    for (const std::string_view shape : delta_shapes) {
      std::string line(shape);
      line.replace(line.find('@'), 1, texts[i]);
      DeltaEntry direct;
      const bool took = read_written_delta_entry(line, direct);
      // Only the first shape, an operation id followed by the record and nothing else, around an
      // unchanged record must be taken. For the other shapes and for changed records, declining is
      // fine as long as whatever is taken agrees with the general reader.
      if (i < written_count && shape == delta_shapes[0]) {
        EXPECT_TRUE(took) << line;
      }
      if (!took) continue;
      auto general = json::read_json_text<DeltaEntry>(line);
      ASSERT_TRUE(general) << line << ": " << general.error().to_string();
      EXPECT_EQ(direct, *general) << line;
    }
  }
  // Nothing that the general way refuses is taken.
  Record any;
  // The repeated field id and the array form are spellings the general way does accept. They are
  // listed because the straight way must decline them as well and leave them to it.
  for (const char* text : {R"({"recordId":1,"version":3,"fields":{"1":2,"1":3},"fieldVersions":{}})",
                           R"({"recordId":1,"version":3,"fields":{},"fieldVersions":{}} x)",
                           R"({"recordId":1,"version":3,"fields":{"012":1},"fieldVersions":{}})",
                           R"({"recordId":1,"version":3,"fields":{},"fieldVersions":{},"key":5})",
                           R"({"recordId":1,"version":3,"fields":{}})", R"([7,3,{},{}])"})
    EXPECT_FALSE(read_written_record(text, any)) << text;
}

// Cells as a record's text may spell them: numbers of every form and at the edges of the integer
// kinds and of a double, texts with escapes and beyond ASCII, literals and lists, and spellings
// that no reading takes.
std::vector<std::string> cell_spellings() {
  // The integers come in pairs around the 64-bit limits: 18446744073709551615 is the largest
  // unsigned value and the one after it no longer fits, and likewise for -9223372036854775808 and
  // its neighbour below. A 1 with 300 zeros still fits a double, while one with 310 zeros is
  // beyond its largest value, about 1.8e308.
  std::vector<std::string> out = {
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "9999999999999999999",
      "-9223372036854775808", "-9223372036854775809", "0.5", "-0.5", "2.50", "-0.0", "123456789012345.6",
      "12345678901234.56", "0.000000000000001", "0.0000000000000001", "9007199254740993", "4503599627370495.5",
      "1.5e3", "1E-7", "-2.5E+2", "1e400", "1e-400", "1" + std::string(300, '0'), "1" + std::string(300, '0') + ".5",
      "1" + std::string(310, '0'), "00", "-", "1.", ".5", "01.5", "-01", "+1", "1.2.3", "1e", "\"\"", "\"North\"",
      R"("a\"b\\c\nd\/e")", "\"Z\xC3\xBCrich\"", R"("\u00e9\ud83d\ude00")", "\"\x7F\"", "\"tab\tin\"", "\"\xFF\"",
      "\"\xC3\"", R"("\ud800")", R"("\x")", "\"unterminated", "true", "false", "null", "nul", "truex", "[]",
      R"([1,"a",[null]])", R"({"a":{"b":[]}})", "[1,]", "{\"a\"}"};
  test::CaseRandom random(143);
  const auto digits = [&](std::size_t n, bool leading) {
    std::string text;
    // With `leading` set the first digit is 1 to 9, because JSON allows no zero in front of
    // further digits. Digits after the point have no such rule and may start with 0.
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('0' + (i == 0 && leading ? 1 + random.below(9) : random.below(10)));
    return text;
  };
  for (int k = 0; k < 1500; ++k) {
    std::string text = random.chance(3) ? "-" : "";
    // Every third number may have up to 20 digits in its whole part, the length of the largest
    // unsigned 64-bit value, so some fit and some do not. The rest stay at 12 or fewer.
    text += random.chance(6) ? "0" : digits(1 + random.below(k % 3 == 0 ? 20 : 12), true);
    if (!random.chance(4)) text += "." + digits(1 + random.below(k % 5 == 0 ? 18 : 8), false);
    out.push_back(std::move(text));
  }
  return out;
}

// A scan of chosen fields takes a record in the writer's form exactly when the whole record's
// reading does, whatever its cells, chosen or not, and reads each chosen cell as Python's json
// module reads it: the same number (whole numbers within 64 bits as integers, any other as the
// nearest double), text, literal or list.
TEST(RecordJson, AScanReadsEveryCellSpellingAsPythonsJsonReadsIt) {
  // Without the interpreter there is nothing to compare with, so the test is skipped and does not
  // fail.
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> cells = cell_spellings();
  const auto record_text = [](const std::string& third, const std::string& fifth, std::size_t n) {
    std::string text = R"({"recordId":)" + std::to_string(n) + R"(,"version":2,"fields":{"1":"x","3":)" + third +
                       R"(,"5":)" + fifth + R"(,"8":4.25},"fieldVersions":{"1":1,"3":2,"5":2})";
    if (n % 3 == 0) text += R"(,"deleted":true)";
    if (n % 4 == 0) text += R"(,"key":"k\u00e9)" + std::to_string(n) + "\"";
    return text + "}";
  };
  std::vector<std::string> chosen, passed;  // the cell in field 5, which the scan keeps; in field 3
  for (std::size_t n = 0; n < cells.size(); ++n) {
    chosen.push_back(record_text("12", cells[n], n));
    passed.push_back(record_text(cells[n], "12", n));
  }
  // The order given here fixes the slots: field 5 is `cells[0]` and field 8 is `cells[1]`.
  RecordFieldScan scan({5, 8});
  for (const auto* texts : {&chosen, &passed}) {
    for (const std::string& text : *texts) {
      Record direct;
      const bool took = read_written_fields(text, scan);
      EXPECT_EQ(took, read_written_record(text, direct)) << text;
      // Here the answers must be equal, where the changed texts above allowed the straight way to
      // decline more. All else in these texts follows the writer's form, so the cell alone decides
      // whether a text is taken.
      EXPECT_EQ(took, read_record_json(text).has_value()) << text;
      if (!took) continue;
      EXPECT_EQ(scan.record_id, direct.record_id) << text;
      EXPECT_EQ(scan.deleted, direct.deleted) << text;
      EXPECT_EQ(scan.present, (std::vector<std::uint8_t>{1, 1})) << text;
      EXPECT_EQ(scan.cells[1], json::Value(4.25)) << text;
    }
  }

  // The script prints one tagged line per text: i for an integer, f for the bit pattern of a
  // double, b, n, s with the text's UTF-8 bytes in hex, c for a list or map, and x for a text it
  // cannot read. `whole` receives the spelling of each integer and returns a tagged string, since
  // Python's integers have no limit and would hide where 64 bits end. It sends -0 down the double
  // path, because an integer would lose the sign. Lines stay matched to texts because no cell
  // contains a line break.
  const std::optional<std::string> answer = test::python_output(R"(import json, struct, sys
def bits(x): return struct.unpack('<Q', struct.pack('<d', x))[0]
def whole(s):
    v = int(s)
    return ('i %d' % v) if (0 <= v < 2**64 and s != '-0') or -2**63 <= v < 0 else ('f %d' % bits(float(s)))
for line in open(sys.argv[1], encoding='utf-8', errors='surrogateescape'):
    try:
        v = json.loads(line[:-1], parse_int=whole)['fields']['5']
    except Exception:
        print('x'); continue
    if isinstance(v, bool): print('b %d' % v)
    elif v is None: print('n')
    elif isinstance(v, str) and v[:2] in ('i ', 'f '): print(v)
    elif isinstance(v, str): print('s ' + v.encode('utf-8', errors='surrogatepass').hex())
    elif isinstance(v, float): print('f %d' % bits(v))
    else: print('c')
)", chosen);
  ASSERT_TRUE(answer) << "python3 failed";
  // Builds the same tagged line from our value. Doubles are compared by their bits, so a negative
  // zero or an error in the last place counts as a difference. The cast to unsigned char matters
  // for bytes above 0x7F: where char is signed, shifting them would give a negative index into the
  // digit table.
  const auto ours = [](const json::Value& v) -> std::string {
    if (const auto* u = v.if_unsigned()) return "i " + std::to_string(*u);
    if (const auto* i = v.if_signed()) return "i " + std::to_string(*i);
    if (const auto* f = v.if_float()) return "f " + std::to_string(std::bit_cast<std::uint64_t>(*f));
    if (const auto* b = v.if_bool()) return *b ? "b 1" : "b 0";
    if (v.is_null()) return "n";
    if (const auto t = v.if_text()) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex = "s ";
      for (const char c : *t) hex += std::string{kHex[static_cast<unsigned char>(c) >> 4], kHex[c & 15]};
      return hex;
    }
    return "c";
  };
  std::istringstream lines(*answer);
  for (std::size_t n = 0; n < chosen.size(); ++n) {
    std::string expected;
    // The answer line is taken before the check for a refusal below, because the script prints a
    // line for every text; skipping one would shift all later comparisons.
    ASSERT_TRUE(std::getline(lines, expected)) << "python stopped before " << chosen[n];
    if (!read_written_fields(chosen[n], scan)) continue;  // what ours refuses, Python may take (1e400, "\ud800")
    EXPECT_EQ(ours(scan.cells[0]), expected) << cells[n];
  }
}

// One scan reads record after record; each record's marks are its own, also where records share
// the text after their cells, and a text refused there leaves the next one read as before.
TEST(RecordJson, AScanGivesEachRecordItsOwnMarksWhateverTheRecordBeforeIt) {
  // Equal tails stand next to each other, before and after different ones, and on both sides of
  // refused texts. The second record must keep `deleted` like the first, while the third, whose
  // tail lacks the member, must go back to false.
  const std::string tails[] = {
      R"(,"fieldVersions":{"5":1},"deleted":true})", R"(,"fieldVersions":{"5":1},"deleted":true})",
      R"(,"fieldVersions":{"5":1}})", R"(,"fieldVersions":{"5":1}})", R"(,"fieldVersions":{"5":1},"deleted":true,"key":"a"})",
      R"(,"fieldVersions":{"5":1},"deleted":true})", R"(,"fieldVersions":{"5":01}})", R"(,"fieldVersions":{"5":1}})",
      R"(,"fieldVersions":{"5":1}} x)", R"(,"fieldVersions":{"5":1}})", R"(,"fieldVersions":{"5":1},"deleted":false})",
      R"(,"fieldVersions":{"5":1},"deleted":true} )", R"(,"fieldVersions":{"5":1},"deleted":true})"};
  RecordFieldScan scan({5});
  for (std::size_t n = 0; n < std::size(tails); ++n) {
    // Record id and cell change each time even where the tail is the same: record 1 has cell 0 and
    // record 2 has cell 1. A value kept from the record before would therefore be noticed.
    const std::string text = R"({"recordId":)" + std::to_string(n + 1) + R"(,"version":1,"fields":{"5":)" +
                             std::to_string(n) + "}" + tails[n];
    Record direct;
    const bool took = read_written_record(text, direct);
    ASSERT_EQ(read_written_fields(text, scan), took) << text;
    // After a refusal the contents of the scan are not looked at; the next text that is taken has
    // to set them afresh.
    if (!took) continue;
    EXPECT_EQ(scan.record_id, n + 1) << text;
    EXPECT_EQ(scan.deleted, direct.deleted) << text;
    EXPECT_EQ(scan.cells[0], json::Value(n)) << text;
  }
}

TEST(IndexStateJson, ReadsPostingsInByteOrderWithEitherIdForm) {
  // Each posting uses a different accepted shape: an object with the ids as a list of bytes, an
  // array of label and ids, and an object whose ids are a string with one character per byte.
  // Members may come in any order here too. `fieldIds` is left out and reads as an empty list, and
  // eight zero bytes give an empty id set.
  auto read = read_index_state_json(
      R"({"postings":{"b":{"label":"b","ids":[1,0,0,0,0,0,0,0,0,0,0,0,58,48,0,0,1,0,0,0,0,0,0,0,16,0,0,0,9,0]},)"
      R"("B":["Big",[0,0,0,0,0,0,0,0]],"a":{"ids":"\u0000\u0000\u0000\u0000\u0000\u0000\u0000\u0000","label":"a"}},)"
      R"("fieldId":4,"filterId":2})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->filter_id, 2u);
  EXPECT_EQ(read->field_id, 4u);
  EXPECT_TRUE(read->field_ids.empty());
  std::vector<std::string> keys;
  for (const auto& [key, posting] : read->postings) keys.push_back(key);
  // The order goes by byte value and not by alphabet: B is 66, a is 97 and b is 98.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(read->postings.at("b").ids, (RecordIdSet{9}));
  EXPECT_EQ(read->postings.at("B").label, "Big");
  EXPECT_TRUE(read->postings.at("a").ids.empty());

  // What the JSON form writes, it reads.
  const IndexState state{3, 5, {5, 6}, {{"x", {"X", RecordIdSet{1, std::uint64_t{1} << 40}}}}};
  // The set holds 1 and 2^40, or 1099511627776. The second does not fit in 32 bits, so an id cut
  // short on the way out or back would make the states differ.
  auto back = read_index_state_json(json::write_json_text(state));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, state);
}

// Faults inside the id bytes are reported at a place in the surrounding JSON. The empty list ends
// at column 63, where the complaint about too few bytes points, and the 256 that is no byte ends
// at column 79. A map in place of the ids is reported at column 61, just before its brace.
TEST(IndexStateJson, RefusesBadIdsAndShapes) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"filterId":1,"fieldId":1,"postings":{"a":{"label":"a","ids":[]}}})",
       "a record-id set needs at least 8 bytes at line 1 column 63"},
      {R"({"filterId":1,"fieldId":1,"postings":{"a":{"label":"a","ids":[0,0,0,0,0,0,0,256]}}})",
       "invalid value: integer `256`, expected u8 at line 1 column 79"},
      {R"({"filterId":1,"fieldId":1,"postings":{"a":{"label":"a","ids":{}}}})",
       "invalid type: map, expected roaring bitmap at line 1 column 61"},
      {R"({"filterId":1,"fieldId":1,"postings":{"a":{"label":"a","ids":[1,0,0,0,0,0,0,0,0,0,0,0,57,48,0,0,0,0,0,0]}}})",
       "unknown cookie value 12345 at line 1 column 104"},
      {R"({"filterId":1,"fieldId":1,"postings":[]})", "invalid type: sequence, expected a map at line 1 column 37"},
      {R"({"filterId":1,"postings":{}})", "missing field `fieldId` at line 1 column 28"},
      {R"({"filterId":1,"fieldId":1,"postings":{"a":["a"]}})",
       "invalid length 1, expected struct Posting with 2 elements at line 1 column 47"},
      {R"({"filterId":1,"fieldId":1,"postings":{"a":5}})",
       "invalid type: integer `5`, expected struct Posting at line 1 column 43"},
      {R"([1,1,[]])", "invalid length 3, expected struct IndexState with 4 elements at line 1 column 8"},
      {R"(7)", "invalid type: integer `7`, expected struct IndexState at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = read_index_state_json(c.json);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().to_string(), c.error) << c.json;
  }
}

TEST(IndexDeltaEntryJson, WritesAllSixMembersAndReadsTheStoredForms) {
  const IndexDeltaEntry entry{4, std::nullopt, 9, std::nullopt, "A", "A"};
  const std::string line = R"({"fieldId":4,"filterId":null,"recordId":9,"oldKey":null,"newKey":"A","label":"A"})";
  EXPECT_EQ(json::write_json_text(entry), line);

  // The blank line yields no entry, so four lines give three. In the object form the filter and
  // both keys may be left out and read as none. The array form follows the order in which the
  // writer puts the members: field, filter, record, old key, new key, label.
  auto lines = json::read_json_lines<IndexDeltaEntry>(
      line + "\n\n" + R"({"fieldId":1,"recordId":7,"label":""})" + "\n" + R"([1,3,7,"a",null,""])" + "\n");
  ASSERT_TRUE(lines) << lines.error().to_string();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], entry);
  EXPECT_EQ((*lines)[1], (IndexDeltaEntry{1, std::nullopt, 7, std::nullopt, std::nullopt, ""}));
  EXPECT_EQ((*lines)[2], (IndexDeltaEntry{1, 3, 7, "a", std::nullopt, ""}));

  // In the array form only the filter may be missing; the keys must stand, as null for none.
  auto short_array = json::read_json_text<IndexDeltaEntry>("[1,null,7]");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(),
            "invalid length 3, expected struct IndexDeltaEntry with 6 elements at line 1 column 10");
}

TEST(IndexDeltaEntryJson, StoredDocumentWritersLeaveAnAbsentFilterOut) {
  const IndexDeltaEntry entries[] = {{3, std::nullopt, 9, std::nullopt, "A", "A"}, {3, 4, 9, "A", std::nullopt, ""}};
  std::string lines;
  // Only the missing filter disappears from the line; missing keys are still written as null. A
  // filter that is present is written as usual, which the second entry shows.
  append_index_delta_lines(lines, entries, AbsentFilter::Omitted);
  EXPECT_EQ(lines, R"({"fieldId":3,"recordId":9,"oldKey":null,"newKey":"A","label":"A"})"
                   "\n"
                   R"({"fieldId":3,"filterId":4,"recordId":9,"oldKey":"A","newKey":null,"label":""})"
                   "\n");
  EXPECT_EQ(json::read_json_lines<IndexDeltaEntry>(lines).value(), (std::vector<IndexDeltaEntry>(std::begin(entries), std::end(entries))));

  // With `AbsentFilter::Null` the lines must match the generic JSON line writer byte for byte.
  std::string all_six;
  append_index_delta_lines(all_six, entries, AbsentFilter::Null);
  std::string generic;
  json::append_json_lines<IndexDeltaEntry>(generic, entries);
  EXPECT_EQ(all_six, generic);
  EXPECT_TRUE(all_six.starts_with(R"({"fieldId":3,"filterId":null,"recordId":9,)")) << all_six;
}

TEST(DeltaAndHistoryEntryJson, LinesRoundTripAroundTheRecordForm) {
  const Record before{7, 2, {{1, "North"}}, {{1, 1}}, false, std::nullopt};
  const Record after{7, 3, {{1, "South"}}, {{1, 3}}, true, "k"};
  const DeltaEntry delta{"op-2", after};
  // The second argument counts nanoseconds: 120,000,000 of them are 0.120 seconds, which is why
  // the text below ends in 09.120Z.
  const HistoryEntry history{before, "op-2", *UtcDateTime::from_unix_seconds(1709647629, 120'000'000), 3};

  std::string delta_lines;
  json::append_json_lines<DeltaEntry>(delta_lines, std::span(&delta, 1));
  EXPECT_EQ(delta_lines,
            R"({"operationId":"op-2","record":{"recordId":7,"version":3,"fields":{"1":"South"},"fieldVersions":{"1":3},)"
            R"("deleted":true,"key":"k"}})"
            "\n");
  EXPECT_EQ(json::read_json_lines<DeltaEntry>(delta_lines).value(), std::vector<DeltaEntry>{delta});

  const std::string history_text = json::write_json_text(history);
  EXPECT_EQ(history_text,
            R"({"record":{"recordId":7,"version":2,"fields":{"1":"North"},"fieldVersions":{"1":1}},)"
            R"("replacedBy":"op-2","at":"2024-03-05T14:07:09.120Z","who":3})");
  EXPECT_EQ(json::read_json_text<HistoryEntry>(history_text).value(), history);

  // Columns count from the start of the whole line, also for a fault inside the nested record. The
  // record in the second text starts after 31 characters and lacks its versions at its own column
  // 38, which gives 69. In the third text the bad operation id is reported, not the null record
  // after it.
  struct Case {
    std::string_view text;
    std::string_view error;
  } refusals[] = {
      {R"({"operationId":"op-2"})", "missing field `record` at line 1 column 22"},
      {R"({"operationId":"op-2","record":{"recordId":7,"version":3,"fields":{}}})",
       "missing field `fieldVersions` at line 1 column 69"},
      {R"({"operationId":5,"record":null})", "invalid type: integer `5`, expected a string at line 1 column 16"},
  };
  for (const Case& c : refusals) {
    auto r = json::read_json_text<DeltaEntry>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // `who` has no default: a history entry without it is refused, and the error stands at the
  // closing brace of the entry.
  auto no_who = json::read_json_text<HistoryEntry>(
      R"({"record":{"recordId":7,"version":2,"fields":{},"fieldVersions":{}},"replacedBy":"op","at":"2024-03-05T14:07:09Z"})");
  ASSERT_FALSE(no_who);
  EXPECT_EQ(no_who.error().to_string(), "missing field `who` at line 1 column 114");
}

// Filter 3 on field 5 is fixed here, and the cases below rely on it when their entries name a
// matching or a different filter or field.
IndexState state_of(std::vector<std::uint32_t> field_ids,
                    std::initializer_list<std::pair<const std::string, Posting>> postings) {
  return IndexState{3, 5, std::move(field_ids), postings};
}

// A state with two or more field ids is a combination and takes the entries that carry its filter
// id. With no field id or just one, it takes entries without a filter whose field is its own. The
// record then leaves the old key's posting and joins the new one; a posting left empty is dropped,
// and a new posting takes the entry's label. With the same key on both sides, {9} becomes empty
// and comes back with the label "new", while {1, 9} still holds 1 and keeps "a".
TEST(ApplyIndexDelta, MovesRecordsBetweenPostings) {
  using Postings = std::map<std::string, Posting>;
  struct Case {
    const char* what;
    IndexState state;
    IndexDeltaEntry entry;
    Postings expected;
  } cases[] = {
      {"a move empties the old posting and makes the new one with the entry's label",
       state_of({}, {{"A", {"a", {9}}}}), {5, std::nullopt, 9, "A", "B", "b"}, {{"B", {"b", {9}}}}},
      {"joining a posting keeps its label", state_of({}, {{"B", {"old", {1}}}}),
       {5, std::nullopt, 9, std::nullopt, "B", "new"}, {{"B", {"old", {1, 9}}}}},
      {"leaving a posting others still hold keeps it", state_of({}, {{"A", {"a", {1, 9}}}}),
       {5, std::nullopt, 9, "A", std::nullopt, ""}, {{"A", {"a", {1}}}}},
      {"the same key keeps the label while others hold it", state_of({}, {{"A", {"a", {1, 9}}}}),
       {5, std::nullopt, 9, "A", "A", "new"}, {{"A", {"a", {1, 9}}}}},
      {"the same key takes the new label when the record was alone", state_of({}, {{"A", {"a", {9}}}}),
       {5, std::nullopt, 9, "A", "A", "new"}, {{"A", {"new", {9}}}}},
      {"an old key without posting and an absent id change nothing", state_of({}, {{"A", {"a", {1}}}}),
       {5, std::nullopt, 9, "Z", std::nullopt, ""}, {{"A", {"a", {1}}}}},
      {"an id already present changes nothing", state_of({}, {{"A", {"a", {9}}}}),
       {5, std::nullopt, 9, std::nullopt, "A", "x"}, {{"A", {"a", {9}}}}},
      {"a single field in the list is still a filter on one field", state_of({5}, {}),
       {5, std::nullopt, 9, std::nullopt, "A", "a"}, {{"A", {"a", {9}}}}},
      {"an entry with a filter does not touch a filter on one field", state_of({5}, {}),
       {5, 3, 9, std::nullopt, "A", "a"}, {}},
      {"another field does not touch a filter on one field", state_of({}, {}),
       {6, std::nullopt, 9, std::nullopt, "A", "a"}, {}},
      {"an entry without a filter does not touch a combination", state_of({5, 6}, {}),
       {5, std::nullopt, 9, std::nullopt, "A", "a"}, {}},
      {"a combination takes its filter's entries whatever their field", state_of({5, 6}, {}),
       {99, 3, 9, std::nullopt, "A", "a"}, {{"A", {"a", {9}}}}},
      {"a combination ignores another filter's entries", state_of({5, 6}, {}),
       {5, 4, 9, std::nullopt, "A", "a"}, {}},
  };
  // The loop variable is not const because `apply_index_delta` changes the state in place.
  for (Case& c : cases) {
    apply_index_delta(c.state, c.entry);
    EXPECT_EQ(c.state.postings, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::core
