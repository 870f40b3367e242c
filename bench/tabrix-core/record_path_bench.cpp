// The record path against the libraries it should match, in one process, turn by turn on the same
// bytes: typed catalog reads and writes, delta entry lines alone and inside their frame, the frame
// alone, and the memory a large free-form value takes while it is parsed.
//
// Each pair runs one pass of ours and then one pass of the reference per iteration, so that both see
// the same machine; each side's figure is the median of its passes, timed in this thread's CPU
// seconds (a busy machine slows both alike). The time Google Benchmark reports is ours. At the end
// the run prints a table of the pairs with ratio = our MB/s / the reference's MB/s (above 1: we are
// faster), and the peak allocation of the large parse as a multiple of its text. Where simdjson is
// installed, its parse of the catalog is the anchor: how fast the bytes can be read at all.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if TABRIX_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "generated_data.hpp"
#include "paired_turns.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/workspace/catalog.hpp"

// Allocation bookkeeping for the memory figures: every global allocation goes through malloc, and
// while `g_counting` is set the usable size of each block is added to (or, freed, taken from) the
// live total, whose high-water mark is the peak. The benches run on one thread, so plain globals do.
namespace {
bool g_counting = false;
// Signed, because a block allocated before counting began may be freed while it is on, which can
// take the total below zero.
std::int64_t g_live = 0;
std::int64_t g_peak = 0;

void* counted_alloc(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, while operator
  // new must return a real pointer even for size zero.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting) {
    // Counts the usable size instead of n, because counted_free can only ask for the usable size;
    // the same measure on both sides lets a block cancel out. On 64-bit glibc a request of 20
    // bytes counts as 24.
    g_live += static_cast<std::int64_t>(malloc_usable_size(p));
    g_peak = std::max(g_peak, g_live);
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before the block is released; afterwards the pointer may no longer be
  // passed to malloc_usable_size.
  if (g_counting) g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// Replacing the global operators covers the whole program, so containers and Boost.JSON's trees
// are counted by the same rule as our own values. Memory that a C library takes from malloc
// directly does not pass through here, and the forms for over-aligned types are not replaced.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size the compiler passes is ignored, since the usable size is what was added when the block
// was allocated.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace tabrix::core;
using tabrix::bench::next_random;

// ---------------------------------------------------------------------------------------------
// Data

UtcDateTime instant(std::uint64_t r) {
  // Spreads r over 200 billion milliseconds, a little over six years, starting in September 2020.
  // Callers pass differently shifted copies of one random number to get different instants from a
  // single draw.
  return *UtcDateTime::from_unix_millis(1'600'000'000'000 + static_cast<std::int64_t>(r % 200'000'000'000));
}

// Takes one number per grant from the caller's state, so `count` also decides where the caller's
// sequence goes on. About one grant in four expires and one in six carries a guest share.
Grants generated_grants(std::uint64_t& state, std::uint64_t count) {
  Grants grants;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t r = next_random(state);
    Grant g;
    g.mode = static_cast<AccessLevel>(r % 4);
    g.granted_by = 1 + (r >> 8) % 300;
    if ((r >> 16) % 4 == 0) g.expires_at = instant(r >> 3);
    if ((r >> 20) % 6 == 0)
      g.share = GuestShare{instant(r >> 5), (r >> 24) % 2 == 0, instant(r >> 7), std::nullopt, (r >> 30) % 40};
    grants.emplace(1 + (r >> 32) % 5000, std::move(g));
  }
  return grants;
}

// A large workspace's catalog, about 7 MB written compactly: thousands of reports with grants,
// links and references, datasets, folders, groups, connections and the smaller lists.
Catalog generated_catalog() {
  // Quotes, a line break and non-ASCII text are included on purpose of coverage: the writer has to
  // escape some of these names and the readers have to undo that and check UTF-8.
  static constexpr const char* kWords[] = {"Revenue", "Stock \"by\" region", "Ventes par r\xC3\xA9gion",
                                           "Headcount\n2024", "\xE5\xA3\xB2\xE4\xB8\x8A", "Churn \xE2\x80\x93 monthly",
                                           "Pipeline", "Daily active users (EMEA)"};
  // A single seeded sequence feeds the whole catalog, so the document is the same on every run. An
  // extra draw anywhere below changes everything generated after it, and with it the size of the
  // text the figures are based on.
  std::uint64_t state = 0x51AFD7ED558CCD2Bu;
  // The word comes from r and the number from the id, so names stay distinct within one list: r %
  // 8 == 6 with id 7 gives "Pipeline 7".
  auto name = [&](std::uint64_t r, std::uint64_t id) { return std::string(kWords[r % 8]) + ' ' + std::to_string(id); };
  Catalog c;
  constexpr std::uint64_t kReports = 7500;
  constexpr std::uint64_t kDatasets = 4000;
  constexpr std::uint64_t kFolders = 1200;
  for (std::uint64_t id = 1; id <= kReports; ++id) {
    // Most members of a report are cut from this one number at different shifts. The bit ranges
    // overlap in places, so some members are correlated, but the draw stays cheap and repeatable.
    const std::uint64_t r = next_random(state);
    ReportSummary s;
    s.report_id = id;
    s.name = name(r, id);
    s.version = 1 + (r >> 4) % 60;
    s.created_at = instant(r >> 2);
    s.updated_at = instant(r >> 6);
    s.deleted = (r >> 10) % 20 == 0;
    // Four reports in five sit in a folder. The id lies between 1 and kFolders, and the folder
    // loop below creates each of those, so the reference always has a target.
    if ((r >> 11) % 5 != 0) s.folder_id = 1 + (r >> 13) % kFolders;
    for (std::uint64_t k = 0, n = (r >> 20) % 6; k < n; ++k) s.dataset_ids.push_back(1 + (r >> (k * 5)) % kDatasets);
    // Taken from the finished list, so it has to follow the loop that fills it; the loop adds
    // between zero and five ids, and the same id may appear twice.
    s.dataset_count = s.dataset_ids.size();
    for (std::uint64_t k = 0, n = (r >> 24) % 3; k < n; ++k)
      s.references.push_back({static_cast<BindingHome>(k % 3), 100 + (r >> 30) % 50, 1 + (r >> (k * 7)) % kDatasets});
    // One report in five has a public link, with up to two recipients under the keys "r0" and
    // "r1". Creator and setter are the same user.
    if ((r >> 33) % 5 == 0) {
      PublicLink link;
      link.enabled = (r >> 36) % 2 == 0;
      if ((r >> 37) % 3 == 0) link.group_id = 1 + (r >> 38) % 200;
      link.set_by = 1 + (r >> 40) % 300;
      link.set_at = instant(r >> 9);
      link.token = "tok_" + std::to_string(r % 1'000'000'007);
      link.created_by = link.set_by;
      link.created_at = instant(r >> 12);
      for (std::uint64_t k = 0, n = (r >> 42) % 3; k < n; ++k)
        link.recipients.emplace("r" + std::to_string(k),
                                LinkRecipient{"Recipient " + std::to_string(k), link.set_by, instant(r >> k), std::nullopt,
                                              instant(r >> (k + 1)), k * 3});
      s.public_link = std::move(link);
    }
    if ((r >> 45) % 10 == 0)
      s.embed = EmbedSetting{(r >> 46) % 2 == 0, {"https://intranet.example", "https://portal.example"},
                             1 + (r >> 47) % 300, instant(r >> 14)};
    // The user and the instant are set only together with the flag, so a report that is not kept
    // has neither.
    if ((r >> 50) % 8 == 0) {
      s.keep = true;
      s.kept_by = 1 + (r >> 51) % 300;
      s.kept_at = instant(r >> 15);
    }
    if ((r >> 53) % 4 == 0) s.kind = "printable";
    // Both calls draw from the shared state, up to four numbers and then up to two. Reports
    // therefore use up different amounts of the sequence, and swapping the calls would change the
    // data.
    s.grants = generated_grants(state, (r >> 55) % 5);
    s.group_grants = generated_grants(state, (r >> 58) % 3);
    c.reports.emplace(id, std::move(s));
  }
  for (std::uint64_t id = 1; id <= kDatasets; ++id) {
    const std::uint64_t r = next_random(state);
    DatasetSummary d;
    d.dataset_id = id;
    d.name = name(r, id);
    if ((r >> 4) % 3 == 0) d.folder = "Finance/" + std::string(kWords[(r >> 5) % 8]);
    d.input = (r >> 8) % 7 == 0;
    d.deleted = (r >> 9) % 25 == 0;
    // Only a deleted dataset, about one in 25, gets a deletion instant.
    if (d.deleted) d.deleted_at = instant(r >> 10);
    d.created_by = 1 + (r >> 12) % 300;
    d.created_at = instant(r >> 13);
    d.updated_at = instant(r >> 14);
    if ((r >> 20) % 9 == 0) {
      d.keep = true;
      d.kept_by = d.created_by;
      d.kept_at = instant(r >> 16);
    }
    d.binding.mode = static_cast<BindingMode>((r >> 22) % 2);
    // One binding in four keeps the source it was constructed with; the others get one of five
    // values.
    if ((r >> 23) % 4 != 0) d.binding.source = static_cast<BindingSourceKind>((r >> 25) % 5);
    d.binding.gateway = (r >> 28) % 6 == 0;
    d.binding.allow_public_reports = (r >> 29) % 5 != 0;
    // Ranges up to just under ten billion, so some of these numbers need more than 32 bits when
    // written and read.
    d.stored_bytes = (r >> 30) % 10'000'000'000;
    c.datasets.emplace(id, std::move(d));
  }
  for (std::uint64_t id = 1; id <= kFolders; ++id) {
    const std::uint64_t r = next_random(state);
    // The members are given by position, so this list must keep the order in which the struct
    // declares them. The parent starts empty and the grants are filled in below.
    FolderSummary f{id, name(r, id), std::nullopt, 1 + (r >> 8) % 300, instant(r >> 3), instant(r >> 5), {}, {}};
    // The first 20 folders are roots. A later one takes a parent with a lower id, for example 1 to
    // 20 for folder 21, so the tree cannot contain a cycle and each parent exists.
    if (id > 20) f.parent_id = 1 + (r >> 12) % (id - 1);
    f.grants = generated_grants(state, (r >> 40) % 4);
    f.group_grants = generated_grants(state, (r >> 44) % 2);
    c.folders.emplace(id, std::move(f));
  }
  for (std::uint64_t id = 1; id <= 300; ++id) {
    const std::uint64_t r = next_random(state);
    GroupSummary g{id, "Group " + std::to_string(id), {}, 1 + r % 300, instant(r >> 3), instant(r >> 5)};
    // Makes between 5 and 44 draws, each a fresh number from the sequence, so group sizes vary
    // independently of the member ids.
    for (std::uint64_t k = 0, n = 5 + (r >> 20) % 40; k < n; ++k) g.members.insert(1 + next_random(state) % 5000);
    c.groups.emplace(id, std::move(g));
  }
  for (std::uint64_t id = 1; id <= 1500; ++id) {
    const std::uint64_t r = next_random(state);
    // Both dataset ids lie within the generated range and are drawn from separate bits, so now and
    // then a connection may name the same dataset twice.
    DatasetConnectionSummary s{id,
                               1 + r % kDatasets,
                               1 + (r >> 12) % kDatasets,
                               static_cast<ConnectionKind>((r >> 24) % 2),
                               {},
                               1 + (r >> 26) % 300,
                               instant(r >> 3),
                               instant(r >> 5)};
    for (std::uint64_t k = 0, n = 1 + (r >> 40) % 3; k < n; ++k)
      s.fields.push_back({"Customer id " + std::to_string(k), "customer_id_" + std::to_string(k)});
    c.connections.emplace(id, std::move(s));
  }
  for (std::uint64_t id = 1; id <= 600; ++id) {
    const std::uint64_t r = next_random(state);
    SummaryCalcRef s{id, name(r, id), 1 + r % kDatasets, {}, 1 + (r >> 20) % 300, instant(r >> 3)};
    // Between one and four ids, each from a different shift of the same number; repeats are
    // possible.
    for (std::uint64_t k = 0, n = 1 + (r >> 40) % 4; k < n; ++k) s.dataset_ids.push_back(1 + (r >> (k * 6)) % kDatasets);
    c.summary_calcs.emplace(id, std::move(s));
  }
  for (std::uint64_t id = 1; id <= 800; ++id) {
    const std::uint64_t r = next_random(state);
    c.saved_queries.emplace(id, SavedQuerySummary{id, name(r, id), static_cast<SavedQueryFolder>(r % 2),
                                                  1 + (r >> 8) % 300, instant(r >> 3)});
  }
  for (std::uint64_t id = 1; id <= 300; ++id) {
    const std::uint64_t r = next_random(state);
    std::optional<std::string> folder;
    if (r % 2 == 0) folder = "Imports";
    c.replay_queries.emplace(id, ReplayQuerySummary{id, name(r, id), folder, 1 + (r >> 8) % 300, instant(r >> 3),
                                                    (r >> 20) % 2 == 0});
  }
  // Each counter that belongs to a list generated above stands one past its highest id. The first
  // ones follow the constants, but 301, 1501, 601, 801 and 301 are literals and have to be changed
  // by hand together with the bounds of their loops.
  c.next_report_id = kReports + 1;
  c.next_dataset_id = kDatasets + 1;
  c.next_saved_version_id = 90'001;
  c.next_folder_id = kFolders + 1;
  c.next_group_id = 301;
  c.next_connection_id = 1501;
  c.next_summary_calc_id = 601;
  c.next_saved_query_id = 801;
  c.next_replay_query_id = 301;
  c.support_copy = SupportCopyMark{77, 12, 4242, instant(99), 5};
  c.keep_selection = KeepSelection{instant(1234), 3, true, false};
  c.grant_rule = GrantRule::Highest;
  return c;
}

// Stops the whole run, so no figure is printed for data that could not be built or read. The
// precision in %.*s is needed because a string_view does not have to end in a zero byte.
[[noreturn]] void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "record_path_bench: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// One document in three forms, so that reading and writing are measured on the same content for
// both libraries.
struct CatalogData {
  std::string text;
  boost::json::value boost_value;  ///< the text as Boost.JSON reads it, for its serializer
  Catalog catalog;                 ///< the text as we read it, for our writer
};

const CatalogData& catalog_data() {
  // Built once, on the first call. The benchmarks fetch it before they start their turns, so
  // neither generating nor checking it falls into a timed pass.
  static const CatalogData data = [] {
    CatalogData d;
    d.text = json::write_json_text(generated_catalog());
    auto read = json::read_json_text<Catalog>(d.text);
    if (!read) fail("catalog", read.error().to_string());
    // Our writer is timed on the catalog as it was read back from the text, not on the generated
    // one, just as Boost.JSON's serializer works on the tree parsed from that text.
    d.catalog = std::move(*read);
    d.boost_value = boost::json::parse(d.text);
    return d;
  }();
  return data;
}

// About 8.5 MB of delta entry lines: each generated record after one operation.
struct DeltaData {
  std::vector<DeltaEntry> entries;
  std::string payload;
  std::vector<boost::json::value> boost_values;  ///< each line as Boost.JSON reads it
  EncodedFrame frame;
};

const DeltaData& delta_data() {
  static const DeltaData data = [] {
    DeltaData d;
    std::uint64_t state = 0xD1B54A32D192ED03u;
    // The records are moved into the entries, not copied. The operation ids continue from a state
    // of their own, separate from whatever produced the records.
    for (Record& r : tabrix::bench::generated_records(42'000))
      d.entries.push_back({"op-" + std::to_string(next_random(state) % 100'000'000), std::move(r)});
    json::append_json_lines<DeltaEntry>(d.payload, d.entries);
    // The views from split_lines point into d.payload, which must stay unchanged during this loop.
    // The parsed values own their data and no longer depend on it.
    for (std::string_view line : tabrix::bench::split_lines(d.payload)) d.boost_values.push_back(boost::json::parse(line));
    auto frame = encode_frame(FrameKind::Delta, d.payload);
    if (!frame) fail("delta frame", frame.error().to_string());
    d.frame = std::move(*frame);
    // Checks before any timing that the reader returns exactly the entries that were written; a
    // reader that lost members would otherwise just look fast.
    auto read = read_entry_lines<DeltaEntry>(d.payload);
    if (!read) fail("delta entries", read.error().to_string());
    if (*read != d.entries) fail("delta entries", "read back differently");
    return d;
  }();
  return data;
}

// Leaves out our header, so that the reference hands plain zstd data to ZSTD_decompress. The view
// points into the frame's bytes and is valid only as long as the frame is.
std::string_view zstd_content(const EncodedFrame& frame) {
  return std::string_view(frame.bytes).substr(frame_layout::kHeaderSize);
}

// ---------------------------------------------------------------------------------------------
// Pairs

using tabrix::bench::PairRow;

// In the order of the table; a row stays empty when its benchmark was filtered out.
enum Pair { CatalogRead, EntryLines, FrameAndLines, FrameAlone, CatalogWrite, LinesWrite, SimdjsonAnchor, kPairs };
// Indexed by Pair, so the texts must stand in the order of the enumerators. A new pair needs both
// an enumerator before kPairs and a text at the same position.
PairRow g_rows[kPairs] = {
    {"typed catalog read vs Boost.JSON parse"},
    {"delta entry lines vs Boost.JSON parse per line"},
    {"frame + entry lines vs ZSTD_decompress + Boost.JSON per line"},
    {"frame decode vs ZSTD_decompress"},
    {"typed catalog write vs Boost.JSON serialize"},
    {"entry lines write vs Boost.JSON serialize per line"},
    {"typed catalog read vs simdjson DOM parse (anchor)"},
};

constexpr int kTurns = 12;

// Chooses the table row by the pair and passes both passes on as named references, which can be
// called again on each turn. `bytes` is the one size from which both sides' rates follow, so it
// has to describe the work of both.
template <class Ours, class Reference>
void run_pair(benchmark::State& state, Pair pair, std::size_t bytes, Ours&& ours, Reference&& reference) {
  tabrix::bench::run_pair_turns(state, CLOCK_THREAD_CPUTIME_ID, g_rows[pair], bytes, ours, reference);
}

void BM_CatalogRead(benchmark::State& state) {
  const CatalogData& d = catalog_data();
  // Each result is a temporary that dies at the end of its statement, so a pass includes
  // destroying what it built, for us as well as for the reference.
  run_pair(
      state, CatalogRead, d.text.size(),
      [&] { benchmark::DoNotOptimize(json::read_json_text<Catalog>(d.text)); },
      [&] { benchmark::DoNotOptimize(boost::json::parse(d.text)); });
}

using tabrix::bench::boost_parse_lines;

void BM_EntryLines(benchmark::State& state) {
  const DeltaData& d = delta_data();
  run_pair(
      state, EntryLines, d.payload.size(),
      [&] { benchmark::DoNotOptimize(read_entry_lines<DeltaEntry>(d.payload)); },
      [&] { boost_parse_lines(d.payload); });
}

void BM_FrameAndLines(benchmark::State& state) {
  const DeltaData& d = delta_data();
  // The reference decompresses into this one buffer on every turn, while our side receives a new
  // payload from decode_frame each time; that difference is part of what is compared.
  std::string out(d.payload.size(), '\0');
  // The size given is that of the uncompressed payload, not of the frame, which keeps this row
  // comparable with the one for entry lines alone.
  run_pair(
      state, FrameAndLines, d.payload.size(),
      [&] {
        auto payload = decode_frame(FrameKind::Delta, d.frame.bytes, d.frame.checksum);
        benchmark::DoNotOptimize(read_entry_lines<DeltaEntry>(*payload));
      },
      [&] {
        const std::string_view content = zstd_content(d.frame);
        const std::size_t n = ZSTD_decompress(out.data(), out.size(), content.data(), content.size());
        // Parses just the n bytes that the decompression reported, not the whole buffer.
        boost_parse_lines(std::string_view(out).substr(0, n));
      });
}

void BM_FrameAlone(benchmark::State& state) {
  const DeltaData& d = delta_data();
  std::string out(d.payload.size(), '\0');
  run_pair(
      state, FrameAlone, d.payload.size(),
      [&] { benchmark::DoNotOptimize(decode_frame(FrameKind::Delta, d.frame.bytes, d.frame.checksum)); },
      [&] {
        const std::string_view content = zstd_content(d.frame);
        // Both the returned size and the buffer are marked as used, so the decompression counts as
        // needed although nothing reads its output.
        benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), content.data(), content.size()));
        benchmark::DoNotOptimize(out.data());
      });
}

void BM_CatalogWrite(benchmark::State& state) {
  const CatalogData& d = catalog_data();
  run_pair(
      state, CatalogWrite, d.text.size(),
      [&] { benchmark::DoNotOptimize(json::write_json_text(d.catalog)); },
      [&] { benchmark::DoNotOptimize(boost::json::serialize(d.boost_value)); });
}

void BM_LinesWrite(benchmark::State& state) {
  const DeltaData& d = delta_data();
  run_pair(
      state, LinesWrite, d.payload.size(),
      [&] {
        // The text starts empty on each turn, here and in the reference below, so both sides pay
        // for growing their output.
        std::string out;
        json::append_json_lines<DeltaEntry>(out, d.entries);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        std::string out;
        for (const boost::json::value& v : d.boost_values) {
          out += boost::json::serialize(v);
          // serialize writes no line end, so it is added here to match the JSON lines our side
          // writes.
          out += '\n';
        }
        benchmark::DoNotOptimize(out.data());
      });
}

#if TABRIX_HAVE_SIMDJSON
void BM_SimdjsonAnchor(benchmark::State& state) {
  const CatalogData& d = catalog_data();
  // simdjson reads past the end of its input and needs spare bytes there. This padded copy is made
  // once, before the turns, so copying is not part of its time.
  const simdjson::padded_string padded(d.text);
  // Kept across the turns, so its buffers are reused. The document belongs to the parser and is
  // valid only until the next parse.
  simdjson::dom::parser parser;
  run_pair(
      state, SimdjsonAnchor, d.text.size(),
      [&] { benchmark::DoNotOptimize(json::read_json_text<Catalog>(d.text)); },
      [&] {
        auto doc = parser.parse(padded);
        if (doc.error()) fail("simdjson", simdjson::error_message(doc.error()));
        // value_unsafe skips the error check, which is why the error is handled on the line
        // before.
        benchmark::DoNotOptimize(doc.value_unsafe());
      });
}
#endif

// With manual time Google Benchmark reports the time the benchmark sets itself instead of the
// whole iteration, which also holds the reference's pass. The fixed count stops it from choosing
// its own number of turns.
BENCHMARK(BM_CatalogRead)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryLines)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAndLines)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
// Takes 48 turns instead of 12: a decode without the line reading is a shorter pass, and more
// samples steady its median.
BENCHMARK(BM_FrameAlone)->UseManualTime()->Iterations(4 * kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogWrite)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesWrite)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
#if TABRIX_HAVE_SIMDJSON
BENCHMARK(BM_SimdjsonAnchor)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------------------------
// Memory

// About 100 MB of JSON as one value, shaped like a large report definition: pages of widgets, each
// with small objects, short texts and short arrays of small numbers, the members a definition holds
// most of.
std::string large_document() {
  static constexpr const char* kTypes[] = {"chart", "table", "pivot", "text", "kpi", "map"};
  static constexpr const char* kAggregates[] = {"sum", "avg", "count", "min", "max"};
  std::uint64_t state = 0xA0761D6478BD642Fu;
  std::string t = "{\"version\":3,\"pages\":[";
  // The size is tested once per page, so the text ends slightly above 100 million bytes, but
  // always with a complete page.
  for (std::uint64_t page = 0; t.size() < 100'000'000; ++page) {
    if (page > 0) t += ',';
    t += "{\"name\":\"Page " + std::to_string(page) + "\",\"widgets\":[";
    for (std::uint64_t w = 0; w < 40; ++w) {
      const std::uint64_t r = next_random(state);
      if (w > 0) t += ',';
      // Numbering runs on through the pages, so widget ids are unique: widget 5 on page 2 becomes
      // "w85".
      t += "{\"id\":\"w" + std::to_string(page * 40 + w) + "\",\"type\":\"" + kTypes[r % 6] + "\",\"title\":\"Revenue by region " +
           std::to_string(r % 100) + "\",\"position\":{\"x\":" + std::to_string(r % 12) + ",\"y\":" +
           std::to_string((r >> 4) % 60) + ",\"w\":" + std::to_string(1 + (r >> 10) % 12) + ",\"h\":" +
           std::to_string(1 + (r >> 14) % 8) + "},\"fields\":[";
      // One to six small numbers from 0 to 39, each from a window shifted by four more bits.
      for (std::uint64_t k = 0, n = 1 + (r >> 18) % 6; k < n; ++k) {
        if (k > 0) t += ',';
        t += std::to_string((r >> (k * 4)) % 40);
      }
      t += "],\"series\":[";
      for (std::uint64_t k = 0, n = 1 + (r >> 22) % 3; k < n; ++k) {
        if (k > 0) t += ',';
        t += "{\"field\":" + std::to_string((r >> (k * 5)) % 40) + ",\"aggregate\":\"" +
             kAggregates[(r >> (k * 3)) % 5] + "\",\"color\":\"#1f77b4\",\"visible\":" + ((r >> (30 + k)) % 2 ? "true" : "false") + "}";
      }
      t += "],\"widths\":[";
      // Two to nine widths between 40 and 239. Neighbours come from windows shifted by a single
      // bit.
      for (std::uint64_t k = 0, n = 2 + (r >> 26) % 8; k < n; ++k) {
        if (k > 0) t += ',';
        t += std::to_string(40 + (r >> k) % 200);
      }
      // The conditional yields a plain char pointer, and two of those cannot be joined with +,
      // hence the std::string around it. The opacity gets one digit from 1 to 9, so it runs from
      // 0.1 to 0.9.
      t += "],\"options\":{\"legend\":null,\"stacked\":" + std::string((r >> 40) % 2 ? "true" : "false") +
           ",\"decimals\":" + std::to_string((r >> 41) % 4) + ",\"opacity\":0." + std::to_string(1 + (r >> 43) % 9) + "}}";
    }
    t += "]}";
  }
  t += "]}";
  return t;
}

// Megabytes here are millions of bytes. A text size of zero means the memory benchmark did not
// run, and print_summary then leaves out its line.
struct MemoryRow {
  double text_mb = 0;
  double ours_peak_mb = 0;
  double reference_peak_mb = 0;
};
MemoryRow g_memory;

// The peak of bytes allocated and not yet freed while `parse` runs; what it returns is destroyed
// after counting stops.
template <class Parse>
std::int64_t peak_allocation(Parse&& parse) {
  // Starting both totals at zero makes the peak relative to this moment: the input text, allocated
  // earlier, is not part of it.
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  auto result = parse();
  g_counting = false;
  benchmark::DoNotOptimize(result);
  return g_peak;
}

void BM_LargeValueMemory(benchmark::State& state) {
  const std::string text = large_document();
  std::int64_t ours = 0;
  std::int64_t reference = 0;
  for (auto _ : state) {
    // The parsed value is destroyed when peak_allocation returns, before the reference starts, so
    // the two large trees are never in memory together.
    ours = peak_allocation([&] {
      auto v = json::parse_value(text);
      if (!v) fail("large value", v.error().to_string());
      return v;
    });
    // The reference runs with the clock stopped, so the reported time and rate are those of our
    // parse alone.
    state.PauseTiming();
    reference = peak_allocation([&] { return boost::json::parse(text); });
    state.ResumeTiming();
  }
  g_memory = {static_cast<double>(text.size()) / 1e6, static_cast<double>(ours) / 1e6,
              static_cast<double>(reference) / 1e6};
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // A peak of 250 MB for a text of 100 MB gives 2.5 here.
  state.counters["peak_x_text"] = static_cast<double>(ours) / static_cast<double>(text.size());
  state.counters["ref_peak_x_text"] = static_cast<double>(reference) / static_cast<double>(text.size());
}
BENCHMARK(BM_LargeValueMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_summary() {
  std::printf("\n%-62s %6s %10s %10s %7s\n", "pair (MB/s, median of turns)", "MB", "ours", "reference", "ratio");
  for (const PairRow& row : g_rows) {
    // A rate of zero marks a pair that did not run, either filtered out or, for the anchor, built
    // without simdjson. Skipping it also avoids dividing by a reference rate that was never set.
    if (row.ours_mbps == 0) continue;
    std::printf("%-62s %6.1f %10.0f %10.0f %7.2f\n", row.what, row.megabytes, row.ours_mbps, row.reference_mbps,
                row.ours_mbps / row.reference_mbps);
  }
  if (g_memory.text_mb > 0) {
    std::printf("\npeak allocation parsing a %.0f MB value: ours %.0f MB (%.1fx text), Boost.JSON %.0f MB (%.1fx text)\n",
                g_memory.text_mb, g_memory.ours_peak_mb, g_memory.ours_peak_mb / g_memory.text_mb,
                g_memory.reference_peak_mb, g_memory.reference_peak_mb / g_memory.text_mb);
  }
}

}  // namespace

// The summary is passed as a function because the rows and the memory figures are filled in only
// while the benchmarks run.
int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
