// Every byte the writers produce, held against a capture: a generated corpus (a catalog, records,
// entry lines, date-times over the years 0001–9999 and beyond with every fraction width, strings
// with every escape class at every offset of an eight-byte block, UTF-8 and stray bytes) is
// written in compact, pretty and value form and compared with tests/data/write_corpus.txt.
//
// The capture is the writers' output as it stood before their speed work; a deliberate change of a
// written form regenerates it: TABRIX_CAPTURE_WRITE_CORPUS=1 tabrix-core_tests
// --gtest_filter='JsonWriteCorpus.*' rewrites the file, and the diff shows what changed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::core {
namespace {

constexpr const char* kCapture = TABRIX_TEST_DATA "/write_corpus.txt";

using Random = test::CaseRandom;

// One written text under a name; the file holds "#name length\n" then the bytes and a line feed.
struct Item {
  // May hold spaces, as in "keys pretty 8", because the parser splits the header at its last
  // space, but no line feed, which would end the header early.
  std::string name;
  // May hold any byte, line feeds and '#' included, since the length in the header marks its end.
  std::string text;
};

// Bytes that each take another path through the escaping: the two escaped printables, every control
// byte, DEL, UTF-8 of two, three and four bytes, and bytes that are not UTF-8 at all.
std::vector<std::string> special_pieces() {
  // Items are named by position in this list and random draws pick by position, so inserting a
  // piece changes much of the capture.
  std::vector<std::string> pieces = {"\"", "\\", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e",
                                     "\x80", "\xff", "/"};
  // Count and byte give byte 0 a string of length one, where a C string would be empty.
  for (int b = 0; b < 0x20; ++b) pieces.emplace_back(1, static_cast<char>(b));
  return pieces;
}

// Each piece at every offset 0–17 of plain text, ending where it does and eight bytes later.
json::Array strings_around(const std::string& piece) {
  json::Array out;
  // At offset 7 a two-byte piece fills bytes 7 and 8 and so crosses a block boundary. Two tails
  // per offset and the tripled piece give 37 strings.
  for (std::size_t at = 0; at < 18; ++at)
    for (std::size_t tail : {std::size_t{0}, std::size_t{8}})
      out.emplace_back(std::string(at, 'a') + piece + std::string(tail, 'b'));
  out.emplace_back(piece + piece + piece);
  return out;
}

// Both ends of the day range are included, hence the + 1; first_day must not lie after last_day.
NaiveDateTime wall_at(Random& r, std::int64_t first_day, std::int64_t last_day) {
  const auto day = first_day + static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(last_day - first_day + 1)));
  const auto second = static_cast<std::uint32_t>(r.below(86'400));
  std::uint32_t nanos = 0;
  // Picks the width of the fraction: none, milliseconds, microseconds or nanoseconds. A
  // millisecond draw of 250 gives 250,000,000 ns, a quarter of a second.
  switch (r.below(4)) {
    case 0: break;
    case 1: nanos = static_cast<std::uint32_t>(r.below(1000)) * 1'000'000; break;
    case 2: nanos = static_cast<std::uint32_t>(r.below(1'000'000)) * 1'000; break;
    default: nanos = static_cast<std::uint32_t>(r.below(1'000'000'000)); break;
  }
  return *NaiveDateTime::from_days(day, second, nanos);
}

// Returns 412 times: 400 random ones, nine at chosen years and three leap seconds. The rest of the
// corpus takes its times from this list.
std::vector<UtcDateTime> instants(Random& r) {
  const std::int64_t first = NaiveDateTime::from_civil(1, 1, 1)->days();
  const std::int64_t last = NaiveDateTime::from_civil(9999, 12, 31)->days();
  std::vector<UtcDateTime> out;
  for (int i = 0; i < 400; ++i) out.emplace_back(wall_at(r, first, last));
  // The last year is taken on 31 December and the others on 1 January, so both limits are tried
  // close to the edge. A fraction of 5 ns needs nine digits, 000000005.
  for (std::int64_t year : {NaiveDateTime::kMinYear, std::int64_t{-10000}, std::int64_t{-1}, std::int64_t{0},
                            std::int64_t{1}, std::int64_t{999}, std::int64_t{9999}, std::int64_t{10000},
                            NaiveDateTime::kMaxYear})
    out.emplace_back(*NaiveDateTime::from_civil(year, year == NaiveDateTime::kMaxYear ? 12 : 1,
                                                year == NaiveDateTime::kMaxYear ? 31 : 1, 23, 59, 59, 5));
  // Leap seconds, with and without a fraction.
  out.emplace_back(*NaiveDateTime::from_civil(2016, 12, 31, 23, 59, 59, 1'000'000'000));
  // Nanoseconds from 1,000,000,000 up on second 59 stand for the leap second, so 1'500'000'000 is
  // half a second into 23:59:60.
  out.emplace_back(*NaiveDateTime::from_civil(2016, 12, 31, 23, 59, 59, 1'500'000'000));
  // At the start of year 1 a negative offset leads into the year before: with -60 seconds,
  // 00:00:59 becomes 23:59:59 on 31 December of year 0.
  out.emplace_back(*NaiveDateTime::from_civil(1, 1, 1, 0, 0, 59, 1'000'000'001));
  return out;
}

std::vector<OffsetDateTime> offset_times(Random& r, const std::vector<UtcDateTime>& utc) {
  // Offsets in seconds, some of them not whole hours: 19'800 is +05:30, -34'200 is -09:30 and
  // 45'900 is +12:45.
  constexpr std::int32_t kOffsets[] = {0, 60, -60, 3600, -3600, 19'800, -34'200, 45'900, OffsetDateTime::kMaxOffsetSeconds,
                                       -OffsetDateTime::kMaxOffsetSeconds};
  std::vector<OffsetDateTime> out;
  for (const UtcDateTime& t : utc)
    if (auto o = OffsetDateTime::from_utc(t, kOffsets[r.below(std::size(kOffsets))])) out.push_back(*o);
  return out;
}

CellValue cell(Random& r, int depth = 0) {
  static const std::vector<std::string> pieces = special_pieces();
  // Cases 7 and 8 are the containers. At depth 2 the draw is from 0–6, so only plain values remain
  // and the recursion ends: no cell lies inside more than two containers.
  switch (r.below(depth > 1 ? 7 : 9)) {
    case 0: return CellValue();
    case 1: return CellValue(r.below(2) == 1);
    case 2: return CellValue(r.next());
    // The draw is 0 to 2^62 - 1, so the value runs from -1 down to -2^62. Zero or more would be
    // held as unsigned and repeat case 2.
    case 3: return CellValue(-static_cast<std::int64_t>(r.below(1ull << 62)) - 1);
    case 4: {
      // Every exponent range of the float form, and the values that write as null.
      const double mantissa = static_cast<double>(r.next() >> 11) / static_cast<double>(1ull << 53);
      const int exponent = static_cast<int>(r.below(80)) - 40;
      double d = (r.below(2) == 1 ? -1 : 1) * mantissa * std::pow(10.0, exponent);
      if (r.below(50) == 0) d = std::numeric_limits<double>::infinity();
      return CellValue(d);
    }
    case 5:
    case 6: {
      std::string text = "v" + std::to_string(r.below(1000));
      for (std::uint64_t i = 0, n = r.below(3); i < n; ++i) text += pieces[r.below(pieces.size())] + "xyz";
      return CellValue(std::move(text));
    }
    case 7: {
      json::Array a;
      for (std::uint64_t i = 0, n = r.below(4); i < n; ++i) a.push_back(cell(r, depth + 1));
      return CellValue(std::move(a));
    }
    default: {
      json::Object o;
      for (std::uint64_t i = 0, n = r.below(4); i < n; ++i) {
        // The index at the end keeps the keys of one object distinct even when a piece is drawn
        // twice. The key is drawn in a statement of its own, because a call may evaluate its
        // arguments in either order and the draws must not move.
        std::string key = "k" + pieces[r.below(pieces.size())] + std::to_string(i);
        o.insert(std::move(key), cell(r, depth + 1));
      }
      return CellValue(std::move(o));
    }
  }
}

Record record(Random& r, std::uint64_t id) {
  Record rec;
  rec.record_id = id;
  rec.version = 1 + r.below(5);
  for (std::uint32_t field = 1; field <= 6; ++field) {
    if (r.below(4) == 0) continue;
    // Fields 1–5 give a multiple of their number, so two can meet: 1 * 4 and 2 * 2 are both 4, and
    // the later one replaces the earlier. Field 6 gives one of the two largest 32-bit numbers.
    const std::uint32_t number = field == 6 ? std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(r.below(2))
                                            : field * static_cast<std::uint32_t>(1 + r.below(1000));
    rec.fields.insert_or_assign(number, cell(r));
    // Uses the number of the value above, so both maps keep the same keys.
    rec.field_versions.insert_or_assign(number, r.below(4) == 0 ? std::numeric_limits<std::uint64_t>::max() : rec.version);
  }
  rec.deleted = r.below(5) == 0;
  if (r.below(3) == 0) rec.key = "key-" + std::to_string(id) + (r.below(2) == 1 ? "\t\"q\"" : "");
  return rec;
}

Grants grants(Random& r, const std::vector<UtcDateTime>& times) {
  Grants out;
  for (std::uint64_t i = 0, n = r.below(4); i < n; ++i) {
    Grant g;
    g.mode = static_cast<AccessLevel>(r.below(4));
    g.granted_by = r.below(100);
    if (r.below(2) == 1) g.expires_at = times[r.below(times.size())];
    if (r.below(3) == 0) {
      GuestShare share;
      share.shared_at = times[r.below(times.size())];
      share.email_sent = r.below(2) == 1;
      if (share.email_sent) share.emailed_at = times[r.below(times.size())];
      share.open_count = r.below(10);
      g.share = share;
    }
    out.emplace(r.below(2) == 1 ? r.below(100) : r.next(), g);
  }
  return out;
}

// Fills a catalog whose parts need not agree: an id may name a dataset that is not in it, and an
// update may precede its creation. Only the written form counts here.
Catalog catalog(Random& r, const std::vector<UtcDateTime>& times) {
  static const std::vector<std::string> pieces = special_pieces();
  const auto time = [&] { return times[r.below(times.size())]; };
  const auto name = [&](std::string_view base, std::uint64_t id) {
    return std::string(base) + ' ' + std::to_string(id) + pieces[r.below(pieces.size())];
  };
  Catalog c;
  c.next_report_id = 40;
  c.next_dataset_id = 30;
  c.next_saved_version_id = 7;
  for (std::uint64_t id = 1; id < 40; id += 1 + r.below(2)) {
    ReportSummary s;
    s.report_id = id;
    s.name = name("Report", id);
    s.version = r.below(20);
    s.dataset_count = r.below(4);
    s.created_at = time();
    s.updated_at = time();
    s.deleted = r.below(6) == 0;
    if (r.below(2) == 1) s.folder_id = r.below(10);
    for (std::uint64_t i = 0; i < s.dataset_count; ++i) s.dataset_ids.push_back(r.below(30));
    if (r.below(3) == 0) s.references.push_back(DatasetRef{BindingHome::Web, r.below(9), r.below(30)});
    if (r.below(4) == 0) {
      PublicLink link;
      link.enabled = true;
      if (r.below(2) == 1) link.group_id = r.below(5);
      link.set_by = 3;
      link.set_at = time();
      link.token = "tok_" + std::to_string(r.next());
      link.created_at = time();
      // Braces evaluate their parts from left to right, so the two times and the count are drawn
      // in a fixed order. Parentheses would leave that order to the compiler, and the capture
      // could differ between builds.
      LinkRecipient who{"Ann \"A\"", 3, time(), time(), std::nullopt, r.below(4)};
      link.recipients.emplace("t" + std::to_string(id), who);
      s.public_link = link;
    }
    if (r.below(5) == 0) s.embed = EmbedSetting{true, {"https://a.example", "https://b.example:8443"}, 4, time()};
    if (r.below(4) == 0) {
      s.keep = true;
      s.kept_by = 2;
      s.kept_at = time();
    }
    if (r.below(3) == 0) s.kind = "printable";
    s.grants = grants(r, times);
    s.group_grants = grants(r, times);
    c.reports.emplace(id, s);
  }
  for (std::uint64_t id = 1; id < 30; id += 1 + r.below(2)) {
    DatasetSummary d;
    d.dataset_id = id;
    d.name = name("Dataset", id);
    if (r.below(2) == 1) d.folder = "Sales/" + std::to_string(id);
    d.input = r.below(3) == 0;
    d.deleted = r.below(5) == 0;
    if (d.deleted) d.deleted_at = time();
    d.created_by = r.below(50);
    if (r.below(3) != 0) d.created_at = time();
    if (r.below(3) != 0) d.updated_at = time();
    d.binding.mode = r.below(2) == 1 ? BindingMode::ReadThrough : BindingMode::Kept;
    if (r.below(2) == 1) d.binding.source = static_cast<BindingSourceKind>(r.below(5));
    d.binding.gateway = r.below(4) == 0;
    d.binding.allow_public_reports = r.below(4) != 0;
    // The shift spreads the sizes over many lengths: 0 keeps up to 20 digits, 63 leaves 0 or 1.
    // Since C++17 the left operand of a shift is evaluated first, so the two draws keep their
    // order.
    d.stored_bytes = r.next() >> r.below(64);
    c.datasets.emplace(id, d);
  }
  for (std::uint64_t id = 1; id < 12; ++id) {
    FolderSummary f{id, name("Folder", id), std::nullopt, r.below(9), time(), time(), grants(r, times), {}};
    // The parent is drawn below the folder's own id, so folders cannot form a loop; 0 can come up
    // and names no folder in this catalog.
    if (id > 1) f.parent_id = r.below(id);
    if (r.below(3) == 0) f.group_grants = grants(r, times);
    c.folders.emplace(id, f);
  }
  c.next_folder_id = 12;
  for (std::uint64_t id = 1; id < 6; ++id) {
    GroupSummary g{id, name("Group", id), {}, 1, time(), time()};
    for (std::uint64_t i = 0, n = r.below(6); i < n; ++i) g.members.insert(r.below(100));
    c.groups.emplace(id, g);
  }
  c.next_group_id = 6;
  for (std::uint64_t id = 1; id < 5; ++id) {
    DatasetConnectionSummary k{id, r.below(30), r.below(30), static_cast<ConnectionKind>(r.below(2)),
                               {{"Region", "Region"}, {"Prod\\uct", "Product \"id\""}}, 3, time(), time()};
    c.connections.emplace(id, k);
  }
  c.next_connection_id = 5;
  c.summary_calcs.emplace(9, SummaryCalcRef{9, "Totals\n", 4, {4, 5, 4}, 2, time()});
  c.next_summary_calc_id = 10;
  c.saved_queries.emplace(3, SavedQuerySummary{3, "Top \xe2\x82\xac", SavedQueryFolder::Shared, 8, time()});
  c.next_saved_query_id = 4;
  c.replay_queries.emplace(2, ReplayQuerySummary{2, "Replay", std::string("x/y"), 7, time(), true});
  c.next_replay_query_id = 3;
  c.support_copy = SupportCopyMark{77, 8, 9, time(), 12};
  c.keep_selection = KeepSelection{time(), 5, true, false};
  c.grant_rule = GrantRule::Highest;
  return c;
}

// All parts draw from one generator in a fixed order, so an added or removed draw changes what is
// drawn after it. Random has to give the same sequence in each run, or the comparison would fail
// with the writers unchanged.
std::vector<Item> corpus() {
  Random r;
  std::vector<Item> items;
  const auto add = [&](std::string name, std::string text) { items.push_back({std::move(name), std::move(text)}); };

  const std::vector<UtcDateTime> utc = instants(r);
  const std::vector<OffsetDateTime> offset = offset_times(r, utc);
  add("utc date-times", json::write_json_text(utc));
  add("offset date-times", json::write_json_text(offset));
  add("offset date-times value", json::to_compact(json::write_json_value(offset)));
  std::string normalized;
  for (const OffsetDateTime& t : offset) {
    std::string text;
    write_rfc3339(text, t);
    // A text that gives no normalized result is noted as "-", so a change in what is accepted
    // shows up as well.
    normalized += normalize_date_time_text(text).value_or("-") + '\n';
  }
  add("normalized date-time texts", normalized);

  const std::vector<std::string> pieces = special_pieces();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const json::Array strings = strings_around(pieces[i]);
    json::Object keyed;
    for (const json::Value& s : strings) keyed.insert(*s.if_text(), json::Value(s));
    add("strings " + std::to_string(i), json::to_compact(json::Value(strings)));
    add("keys " + std::to_string(i), json::write_json_text(keyed));
    if (i % 8 == 0) add("keys pretty " + std::to_string(i), json::write_json_pretty(keyed));
  }

  std::vector<DeltaEntry> deltas;
  std::vector<HistoryEntry> history;
  std::vector<IndexDeltaEntry> index_deltas;
  for (std::uint64_t id = 1; id <= 100; ++id) {
    deltas.push_back(DeltaEntry{"op-" + std::to_string(r.below(1000)), record(r, id)});
    history.push_back(HistoryEntry{record(r, id), "op-\"" + std::to_string(id), utc[r.below(utc.size())], r.below(50)});
    IndexDeltaEntry e;
    e.field_id = static_cast<std::uint32_t>(r.below(10));
    if (r.below(2) == 1) e.filter_id = static_cast<std::uint32_t>(r.below(5));
    e.record_id = id;
    if (r.below(2) == 1) e.old_key = "k\\" + std::to_string(r.below(9));
    // The digit is added at run time; inside the literal it would be read as part of the
    // hexadecimal escape.
    if (r.below(2) == 1) e.new_key = "k\x01" + std::to_string(r.below(9));
    e.label = pieces[r.below(pieces.size())];
    index_deltas.push_back(e);
  }
  std::string lines;
  json::append_json_lines<DeltaEntry>(lines, deltas);
  add("delta lines", lines);
  lines.clear();
  json::append_json_lines<HistoryEntry>(lines, history);
  add("history lines", lines);
  lines.clear();
  json::append_json_lines<IndexDeltaEntry>(lines, index_deltas);
  add("index delta lines", lines);
  add("records pretty", json::write_json_pretty(std::vector<Record>{deltas[0].record, deltas[1].record, deltas[2].record}));
  add("records value", json::to_compact(json::write_json_value(deltas[3].record)));

  const Catalog c = catalog(r, utc);
  add("catalog", json::write_json_text(c));
  add("catalog pretty", json::write_json_pretty(c));
  add("catalog value", json::to_compact(json::write_json_value(c)));
  add("empty catalog", json::write_json_pretty(Catalog{}));
  return items;
}

std::string serialize(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    out += '#' + item.name + ' ' + std::to_string(item.text.size()) + '\n';
    out += item.text;
    out += '\n';
  }
  return out;
}

std::vector<Item> parse_capture(const std::string& text) {
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < text.size()) {
    // For "#a b 3", a line feed, "xyz" and a line feed, eol is 6 and head is "a b 3". The last
    // space splits it into name "a b" and size 3, the text starts at 7, and at moves to 6 + 1 + 3
    // + 1 = 11, the end.
    const std::size_t eol = text.find('\n', at);
    const std::string head = text.substr(at + 1, eol - at - 1);
    const std::size_t space = head.rfind(' ');
    const std::size_t size = std::stoul(head.substr(space + 1));
    items.push_back({head.substr(0, space), text.substr(eol + 1, size)});
    at = eol + 1 + size + 1;
  }
  return items;
}

TEST(JsonWriteCorpus, WritesTheCapturedBytes) {
  const std::vector<Item> items = corpus();
  if (std::getenv("TABRIX_CAPTURE_WRITE_CORPUS") != nullptr) {
    // Binary mode keeps line feeds from being translated, which would make the lengths wrong. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // skip.
    std::ofstream(kCapture, std::ios::binary) << serialize(items);
    GTEST_SKIP() << "captured " << kCapture;
  }
  std::ifstream in(kCapture, std::ios::binary);
  ASSERT_TRUE(in) << kCapture;
  std::ostringstream text;
  text << in.rdbuf();
  const std::vector<Item> captured = parse_capture(text.str());
  // Has to stop the test, because the loop indexes captured by the positions of items.
  ASSERT_EQ(captured.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A renamed or moved item stops the test, while a difference in bytes is only recorded, so one
    // run can report several items.
    ASSERT_EQ(captured[i].name, items[i].name);
    if (captured[i].text == items[i].text) continue;
    // The form with both ends copes with texts of different length: if one is the start of the
    // other, at is the length of the shorter.
    const auto [a, b] = std::mismatch(captured[i].text.begin(), captured[i].text.end(), items[i].text.begin(),
                                      items[i].text.end());
    const auto at = static_cast<std::size_t>(a - captured[i].text.begin());
    // Shows up to 100 bytes from 40 before the difference: at 1000 the excerpt starts at 960, at
    // 10 it starts at 0.
    ADD_FAILURE() << items[i].name << ": first difference at byte " << at << "\ncaptured: "
                  << captured[i].text.substr(at > 40 ? at - 40 : 0, 100)
                  << "\nwritten:  " << items[i].text.substr(at > 40 ? at - 40 : 0, 100);
  }
}

}  // namespace
}  // namespace tabrix::core
