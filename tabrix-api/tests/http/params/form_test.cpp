/*
 * Tests the path from a request target to a typed record: cutting out the query, decoding it into
 * pairs, converting each value and filling the record's fields. The decoding and conversion tests
 * join hand-picked samples with drawn ones, put them to Node or to a small Rust program built on
 * the spot, and compare the answers index by index. They are skipped when that outside program is
 * not installed. The record tests need no outside program: they compare reads with expected
 * records or exact failure texts written in the test, mostly through one table helper.
 */
#include "tabrix-api/http/params/form.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/params/records.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api {
namespace {

using core::test::CaseRandom;
using core::test::has_program;
using core::test::run_program;
using core::test::TempFolder;

using core::test::answers_per_sample;
using core::test::hex_line;

/// `count` texts of up to `most` pieces each, drawn in turn from the fixed-seed generator.
template <std::size_t N>
void add_drawn_texts(std::vector<std::string>& out, const char* const (&pieces)[N], int count, std::uint64_t most) {
  // The generator is made afresh on each call, so a list's drawn texts do not depend on what other
  // lists drew before it.
  CaseRandom random;
  for (int i = 0; i < count; ++i) {
    std::string text;
    // The length is counted in pieces, not bytes, and may be zero, so empty texts are drawn as
    // well. With `most` at 11 and a three-byte piece such as "%C3", a text can reach 33 bytes.
    for (auto n = random.below(most + 1); n > 0; --n) text += random.pick(pieces);
    out.push_back(std::move(text));
  }
}

// ---------------------------------------------------------------------------------------------
// Form decoding, against the URL standard's own parser in Node (URLSearchParams).

std::vector<std::string> query_samples() {
  // Besides broken escapes, these hold escaped bytes that are not valid UTF-8: %ED%A0%80 is a
  // surrogate, %F4%90%80%80 lies one past the last code point, and %C0%AF is an overlong slash.
  // Bytes written raw must stay valid UTF-8, because the Node script decodes each sample as UTF-8
  // before the parser sees it.
  std::vector<std::string> out = {
      "",
      "a=1",
      "a=1&b=2&a=3",
      "&&a=1&&",
      "a",
      "a=",
      "=",
      "=x",
      "a==b",
      "a=b=c",
      "a+b=c+d",
      "%2B5=%2b5",
      "a=%",
      "a=%4",
      "a=%zz",
      "a=%%41",
      "a=%4g%41",
      "a=%C3%A9",
      "a=%c3",
      "a=%C3%28",
      "a=%E2%82",
      "a=%ED%A0%80",
      "a=%F4%90%80%80",
      "a=%C0%AF",
      "a=%FF%FE",
      "a=%F0%9F%98%80x",
      "a=%00b",
      "name=caf\xC3\xA9",
      "\xE2\x82\xAC=%E2%82%AC",
      "a=%26&b=%3D",
      "a=1;b=2",
      "a=?b",
  };
  // Short texts from the characters decoding treats specially, with the bytes that begin and
  // continue UTF-8 sequences among the escapes.
  const char* const pieces[] = {"%", "+", "&", "=", "a", "2", "B", "f", "%2", "%C3", "%A9", "%E2", "%82",
                                "%ED", "%F0", "%9F", "%80", "%FF", "%41", "%2B", "%26", "%3D", "%20"};
  // Pieces can join into new escapes: "%2" followed by "B" reads as "%2B", and "%C3" followed by
  // "%A9" makes one character.
  add_drawn_texts(out, pieces, 2000, 11);
  return out;
}

// Takes one hex line per sample and prints one line of hex pairs, so a separator or a newline
// inside the data cannot be confused with the format: "a+b=c+d" is answered as 612062=632064. The
// pop drops the empty piece after the last newline, which would otherwise add an answer.
// URLSearchParams removes one leading question mark, so a sample starting with one would be judged
// without it; none here does.
constexpr std::string_view kUrlSearchParams = R"(
const lines = require('fs').readFileSync(0, 'utf8').split('\n');
lines.pop();
const out = lines.map(h => [...new URLSearchParams(Buffer.from(h, 'hex').toString('utf8'))]
    .map(([n, v]) => Buffer.from(n).toString('hex') + '=' + Buffer.from(v).toString('hex')).join('&'));
process.stdout.write(out.map(l => l + '\n').join(''));
)";

TEST(QueryDecoding, PairsAsTheUrlStandardDecodesThem) {
  if (!has_program("node")) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> samples = query_samples();
  TempFolder folder;
  const auto script = folder.write("pairs.js", kUrlSearchParams);
  const auto answers = answers_per_sample("node '" + script.string() + "'", samples);
  ASSERT_TRUE(answers);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::string got;
    for (const QueryPair& p : decode_query_pairs(samples[i])) {
      // Testing for emptiness is enough to place the separator, since even a pair with empty name
      // and value adds "=". That also keeps the query "=", which has one empty pair, apart from
      // the empty query, which has none.
      if (!got.empty()) got += '&';
      got += hex_line(p.name) + "=" + hex_line(p.value);
    }
    EXPECT_EQ(got, (*answers)[i]) << "query " << samples[i];
  }
}

// Only the first question mark splits the target; later ones belong to the query, as in "a=1?b=2".
// A target without the mark and one ending in it both give an empty query.
TEST(QueryDecoding, TheQueryIsWhatFollowsTheFirstQuestionMark) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/datasets/7/records", ""},
      {"/datasets/7/records?", ""},
      {"/x?owner=1", "owner=1"},
      {"/x?a=1?b=2", "a=1?b=2"},
      {"?", ""},
      {"", ""},
  };
  for (const auto& [target, query] : cases) EXPECT_EQ(target_query(target), query) << target;
}

// ---------------------------------------------------------------------------------------------
// Values from text, against Rust's standard parsers, whose messages the refusals carry.

std::vector<std::string> value_samples() {
  // The long numbers sit at and just past the limits of 64 and 32 bits. The pair with an "x" at
  // either end shows which refusal wins when a text is both too large and malformed. The escapes
  // near the end are digits from other scripts and the replacement character, none of which is an
  // ASCII digit.
  std::vector<std::string> out = {
      "", "0", "+", "-", "+0", "-0", "++1", "+-1", " 1", "1 ", "007", "0000000000000000000000000001",
      "18446744073709551615", "18446744073709551616", "+18446744073709551615", "99999999999999999999",
      "99999999999999999999x", "x99999999999999999999", "4294967295", "4294967296", "+4294967295",
      "true", "false", "True", "FALSE", "1", "tru", "false ", " true", "0x10", "1e3", "1.0", "1_000",
      "\xD9\xA1", "\xEF\xBC\x91", "\xEF\xBF\xBD",
  };
  // The two long pieces are limits with their last three digits cut off, so drawn digits land on
  // both sides: 18446744073709551 followed by 555 still fits 64 bits, followed by 955 it does not.
  const char* const pieces[] = {"0", "1", "9", "5", "+", "-", " ", "a", "4294967", "18446744073709551"};
  add_drawn_texts(out, pieces, 3000, 7);
  return out;
}

// Prints the 64-bit, 32-bit and flag readings of each sample on one line, split by bars. For
// 4294967296 the first part is "ok 4294967296" and the other two are error messages. The unwrap on
// from_utf8 stops the program at a sample that is not valid UTF-8, so value samples must be valid.
constexpr std::string_view kRustParsers = R"(
use std::io::BufRead;
fn shown<T: ToString, E: ToString>(r: Result<T, E>) -> String {
    match r { Ok(v) => format!("ok {}", v.to_string()), Err(e) => e.to_string() }
}
fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.unwrap();
        let bytes: Vec<u8> = (0..line.len()).step_by(2)
            .map(|i| u8::from_str_radix(&line[i..i + 2], 16).unwrap()).collect();
        let t = String::from_utf8(bytes).unwrap();
        println!("{}|{}|{}", shown(t.parse::<u64>()), shown(t.parse::<u32>()), shown(t.parse::<bool>()));
    }
}
)";

// Gives the result the same form as the Rust program's `shown`: "ok " and the value, or the bare
// error message. The match relies on fmt printing a bool as true or false, as Rust does.
template <class T>
std::string converted(std::string_view text) {
  T out{};
  auto r = read_param_text(text, out);
  if (!r) return std::string(r.error());
  return fmt::format("ok {}", out);
}

TEST(QueryValues, NumbersAndFlagsReadAsRustReadsThem) {
  if (!has_program("rustc")) GTEST_SKIP() << "rustc is not installed";
  TempFolder folder;
  const auto source = folder.write("parsers.rs", kRustParsers);
  const auto program = folder.path() / "parsers";
  // The compiler's messages go to the same stream as its output. One build serves all the samples,
  // since the program answers line after line until its input ends.
  ASSERT_TRUE(run_program("rustc -o '" + program.string() + "' '" + source.string() + "' 2>&1"));
  const std::vector<std::string> samples = value_samples();
  const auto answers = answers_per_sample("'" + program.string() + "'", samples);
  ASSERT_TRUE(answers);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& text = samples[i];
    // The order of the three types and the bars must match the println in the Rust source.
    const std::string got = converted<std::uint64_t>(text) + "|" + converted<std::uint32_t>(text) + "|" +
                            converted<bool>(text);
    EXPECT_EQ(got, (*answers)[i]) << "text '" << text << "'";
  }
}

TEST(QueryValues, TextsAreTakenAsTheyAre) {
  for (std::string_view text : {"", " a ", "\xEF\xBF\xBD", "a&b=c"}) {
    // Starting from a filled string proves that the empty text is really stored; an empty start
    // would pass even if nothing were written.
    std::string out = "before";
    ASSERT_TRUE(read_param_text(text, out));
    EXPECT_EQ(out, text);
  }
}

// ---------------------------------------------------------------------------------------------
// Records

/// A read's outcome: the record, or the rejection's failure text.
template <class T>
using Outcome = std::expected<T, std::string>;

// One table row. A record converts to the success side by itself, so rows write `Q{...}` directly,
// while refusals go through `fails`.
template <class T>
struct Case {
  std::string_view target;
  Outcome<T> want;
};

// Callers must name T, as it cannot be deduced from nested braces. A failed ASSERT returns from
// this helper only: the remaining rows of that table are skipped, but the calling test goes on to
// its next table.
template <class T>
void expect_reads(std::initializer_list<Case<T>> cases) {
  for (const Case<T>& c : cases) {
    auto got = read_query_params<T>(c.target);
    if (!c.want) {
      ASSERT_FALSE(got) << c.target << " read";
      EXPECT_EQ(got.error().failure, c.want.error()) << c.target;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched
      // while a record is held.
      ASSERT_TRUE(got) << c.target << ": " << got.error().failure;
      EXPECT_TRUE(*got == *c.want) << c.target;
    }
  }
}

// Wraps the text as the error side of the outcome; the record type has to be named because nothing
// in the argument tells it.
template <class T>
Outcome<T> fails(std::string failure) {
  return std::unexpected(std::move(failure));
}

TEST(QueryRecords, OwnerAsAWholeNumber) {
  using Q = OwnerQuery;
  // Values are decoded before conversion: "%2B5" becomes "+5", whose leading plus is accepted,
  // while "+5" becomes " 5" and is refused for the space. Names are decoded before matching too,
  // so "own%65r" is `owner`, and "%6Fwner" counts as a repeat of it.
  expect_reads<Q>({
      {"/groups", Q{}},
      {"/groups?", Q{}},
      {"/groups?owner=7", Q{7}},
      {"/groups?owner=007", Q{7}},
      {"/groups?owner=18446744073709551615", Q{18446744073709551615u}},
      {"/groups?owner=18446744073709551616", fails<Q>("owner: number too large to fit in target type")},
      {"/groups?owner=", fails<Q>("owner: cannot parse integer from empty string")},
      {"/groups?owner", fails<Q>("owner: cannot parse integer from empty string")},
      {"/groups?owner=%2B5", Q{5}},
      {"/groups?owner=+5", fails<Q>("owner: invalid digit found in string")},
      {"/groups?owner=-1", fails<Q>("owner: invalid digit found in string")},
      {"/groups?owner=%2B", fails<Q>("owner: invalid digit found in string")},
      {"/groups?owner=seven", fails<Q>("owner: invalid digit found in string")},
      {"/groups?own%65r=4", Q{4}},
      // Unknown names are skipped, repeated or not; names are compared with their letter case.
      {"/groups?Owner=5", Q{}},
      {"/groups?x=1&x=2&owner=3&OWNER=x", Q{3}},
      {"/groups?=5&&owner=6&", Q{6}},
      // A repeat is refused before its value is converted; a bad first value fails first.
      {"/groups?owner=1&owner=2", fails<Q>("duplicate field `owner`")},
      {"/groups?owner=1&owner=x", fails<Q>("duplicate field `owner`")},
      {"/groups?owner=x&owner=1", fails<Q>("owner: invalid digit found in string")},
      {"/groups?%6Fwner=1&owner=1", fails<Q>("duplicate field `owner`")},
      {"/groups?owner=2?x=1", fails<Q>("owner: invalid digit found in string")},
  });
}

TEST(QueryRecords, SmallWholeNumberStopsAtItsWidth) {
  using Q = DeliveryFileQuery;
  // Expected records are filled by position, so the owner comes first here although the target
  // names it last; reordering a record's fields changes what these rows mean. Digits are judged
  // from the left: the long number overflows before its "x" is reached, while a leading "x" is met
  // first.
  expect_reads<Q>({
      {"/f", Q{}},
      {"/f?sheets=4294967295&owner=1", Q{1, 4294967295u}},
      {"/f?sheets=4294967296", fails<Q>("sheets: number too large to fit in target type")},
      {"/f?sheets=99999999999999999999x", fails<Q>("sheets: number too large to fit in target type")},
      {"/f?sheets=x99999999999999999999", fails<Q>("sheets: invalid digit found in string")},
  });
}

TEST(QueryRecords, FlagsAreTrueOrFalseInLowerCase) {
  using Q = PreviewQuery;
  // The trailing plus in "true+" decodes to a space, and the flag is not trimmed, so it is
  // refused.
  expect_reads<Q>({
      {"/d/1/binding", Q{}},
      {"/d/1/binding?preview=true", Q{std::nullopt, true}},
      {"/d/1/binding?preview=false&owner=2", Q{2, false}},
      {"/d/1/binding?preview=True", fails<Q>("preview: provided string was not `true` or `false`")},
      {"/d/1/binding?preview=1", fails<Q>("preview: provided string was not `true` or `false`")},
      {"/d/1/binding?preview", fails<Q>("preview: provided string was not `true` or `false`")},
      {"/d/1/binding?preview=true+", fails<Q>("preview: provided string was not `true` or `false`")},
  });
  using L = LockReleaseQuery;
  expect_reads<L>({
      {"/r/1/lock?force=true&owner=3", L{true, 3}},
      {"/r/1/lock?force=yes", fails<L>("force: provided string was not `true` or `false`")},
  });
  using R = ReportListQuery;
  // A `shared` that is left out reads as false, and "kind=" gives an empty text that is present.
  expect_reads<R>({
      {"/reports?shared=true&kind=+dashboard+", R{true, " dashboard "}},
      {"/reports?kind=&owner=x", R{false, ""}},
  });
}

TEST(QueryRecords, TextsAreDecodedButNotTrimmed) {
  using Q = SavedVersionsQuery;
  // Pairs are split before escapes are decoded, so "%26" and "%3D" end up inside the value instead
  // of starting a new pair. The lone byte FF is not valid UTF-8 and becomes the replacement
  // character. A bare name reads the same as a name with an empty value.
  expect_reads<Q>({
      {"/r/1/saved-versions?source=", Q{std::nullopt, ""}},
      {"/r/1/saved-versions?source", Q{std::nullopt, ""}},
      {"/r/1/saved-versions?source=%20delivery+", Q{std::nullopt, " delivery "}},
      {"/r/1/saved-versions?source=a%26b%3Dc", Q{std::nullopt, "a&b=c"}},
      {"/r/1/saved-versions?source=%FF", Q{std::nullopt, "\xEF\xBF\xBD"}},
      {"/r/1/saved-versions?source=1&source=1", fails<Q>("duplicate field `source`")},
  });
}

// Sets the version alone and leaves the other fields at their defaults, so a comparison also shows
// that nothing else was filled.
RecordsQuery at_version(std::uint64_t version) {
  RecordsQuery q;
  q.manifest_version = version;
  return q;
}

TEST(QueryRecords, ManifestVersionUnderItsThreeNames) {
  using Q = RecordsQuery;
  // The three names fill a single field, so two different ones count as a repeat even when their
  // values agree, and that refusal always says `manifestVersion`.
  expect_reads<Q>({
      {"/d/1/records?manifestVersion=4", at_version(4)},
      {"/d/1/records?version=4", at_version(4)},
      {"/d/1/records?snapshot=4", at_version(4)},
      {"/d/1/records?version=1&snapshot=2", fails<Q>("duplicate field `manifestVersion`")},
      {"/d/1/records?snapshot=1&manifestVersion=1", fails<Q>("duplicate field `manifestVersion`")},
      {"/d/1/records?version=1&version=1", fails<Q>("duplicate field `manifestVersion`")},
      // The name as written leads a conversion's refusal.
      {"/d/1/records?snapshot=x", fails<Q>("snapshot: invalid digit found in string")},
      {"/d/1/records?version=", fails<Q>("version: cannot parse integer from empty string")},
      {"/d/1/records?Version=x", Q{}},
  });
  // One "version" gives the stored version to the route's record and the kept result to the read
  // target; a "snapshot" only to the first.
  const std::string_view target = "/d/1/records?version=9&run=12";
  EXPECT_EQ(read_query_params<RecordsQuery>(target)->manifest_version, 9u);
  // Comparing the whole result with a record is true only if the read succeeded, so a refusal
  // shows up as a plain mismatch. The parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(read_query_params<ReadTargetQuery>(target), (ReadTargetQuery{9, "12"}));
  EXPECT_EQ(read_query_params<ReadTargetQuery>("/d/1/records?snapshot=9"), ReadTargetQuery{});
  EXPECT_EQ(read_query_params<DistinctQuery>("/d/1/distinct?field=a&version=1&snapshot=2").error().failure,
            "duplicate field `manifestVersion`");
  EXPECT_EQ(read_query_params<ExportQuery>("/d/1/export?snapshot=3")->manifest_version, 3u);
}

TEST(QueryRecords, RequiredFieldOfDistinct) {
  using Q = DistinctQuery;
  // Required means present, not filled: "field=" is accepted with an empty text, while "Field=a"
  // is skipped as an unknown name and leaves the field missing.
  expect_reads<Q>({
      {"/d/1/distinct", fails<Q>("missing field `field`")},
      {"/d/1/distinct?owner=1&Field=a", fails<Q>("missing field `field`")},
      {"/d/1/distinct?field=", Q{std::nullopt, "", std::nullopt}},
      {"/d/1/distinct?field=Unit+price&owner=2", Q{std::nullopt, "Unit price", 2}},
      // A conversion's refusal comes before the missing field is noticed.
      {"/d/1/distinct?owner=x", fails<Q>("owner: invalid digit found in string")},
      {"/d/1/distinct?field=a&field=b", fails<Q>("duplicate field `field`")},
  });
}

TEST(QueryRecords, EveryRecordReadsEachOfItsParameters) {
  // Several targets name their parameters in another order than the record declares them, and the
  // values within a record differ, so a value that reached the wrong field would show.
  EXPECT_EQ(read_query_params<PermissionsQuery>("/p?granteeUserId=5&owner=6"), (PermissionsQuery{5, 6}));
  EXPECT_EQ(read_query_params<ReportImportQuery>("/r?folderId=3&owner=2"), (ReportImportQuery{2, 3}));
  EXPECT_EQ(read_query_params<RunsQuery>("/runs?top=0&report=2&dataset=1"), (RunsQuery{1, 2, 0}));
  // The comma list stays one text; reading the query does not split it.
  EXPECT_EQ(read_query_params<ProfileQuery>("/p?examples=b&tableFilter=%5Ba%5D+%3E+1&fields=a,b&owner=1"),
            (ProfileQuery{1, "a,b", "[a] > 1", "b"}));
  EXPECT_EQ(read_query_params<DatasetSaveQuery>("/d?fields=replace&owner=0"), (DatasetSaveQuery{0, "replace"}));
  EXPECT_EQ(read_query_params<ReplayArgsQuery>("/d?timeZone=Europe%2FParis&args=e30"),
            (ReplayArgsQuery{"e30", "Europe/Paris"}));
  EXPECT_EQ(read_query_params<RecordsQuery>("/d?owner=1&filter=%7B%7D&limit=50000&cursor=20&manifestVersion=3"),
            (RecordsQuery{3, 20, 50000, "{}", 1}));
  EXPECT_EQ(read_query_params<HistoryQuery>("/d?cursor=8&limit=0&owner=1&field=f&recordId=4"),
            (HistoryQuery{4, "f", 1, 0, 8}));
  EXPECT_EQ(read_query_params<ExportQuery>("/d?filter=x&owner=1&manifestVersion=2"), (ExportQuery{2, "x", 1}));
  EXPECT_EQ(read_query_params<LiveAccessQuery>("/d?owner=1&field=f&reportId=0"), (LiveAccessQuery{0, "f", 1}));
  // The `to` date names a day that does not exist and is still read, because dates are carried as
  // plain text at this stage.
  EXPECT_EQ(read_query_params<AuditQuery>("/d?limit=5&cursor=k:3&to=2024-02-30&from=2024-01-01&actionId=a"
                                          "&userId=7&runId=6&owner=1"),
            (AuditQuery{1, 6, 7, "a", "2024-01-01", "2024-02-30", "k:3", 5}));
  // The listing of reports reads no owner: an owner that does not read is no refusal there.
  EXPECT_EQ(read_query_params<ReportListQuery>("/reports?owner=x"), ReportListQuery{});
}

TEST(QueryRejection, AnsweredAsPlainText) {
  // The failure text holds only the part from "limit:" on; body() puts the fixed sentence in front
  // of it. That is why the tables above compare failures without that sentence.
  const auto rejected = read_query_params<RecordsQuery>("/d/1/records?limit=ten");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().body(), "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(QueryRejection{"duplicate field `owner`"}.body(),
            "Failed to deserialize query string: duplicate field `owner`");
  EXPECT_EQ(QueryRejection::kStatus, 400);
  EXPECT_EQ(QueryRejection::kContentType, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tabrix::api
