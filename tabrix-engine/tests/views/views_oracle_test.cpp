// Generation views read against generations written by an independent encoder (tests/data/
// gen_encoder.py: Python, zlib's CRC-32 and the zstd program, from the stored formats alone), which
// also writes the answer: every record of the generation as the overlay leaves it. Pages, walks and
// lookups must give exactly that answer, for any cursor, page size, id set and predicate; damaged
// files must fail with the exact corrupt-data text and leave nothing cached; and a chunk that an id
// set skips must never be read.
//
// The tests skip only when python3 or zstd is missing.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

// A namespace of its own: unity builds put several test files into one translation unit.
namespace tabrix::engine::views_oracle_test {
namespace {

namespace fs = std::filesystem;
using core::Record;
using core::RecordIdSet;
using core::test::CaseRandom;
using core::test::has_program;
using core::test::run_program;
using test::EngineFixture;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 41;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One generation as the encoder wrote it.
struct Encoded {
  fs::path files;  ///< the frames, under the paths their manifest entries name
  core::DatasetManifest manifest;
  std::vector<Record> answer;            ///< every record, ascending, deleted ones included
  std::vector<std::uint64_t> overlay;    ///< the ids the delta files name, ascending
  std::uint64_t upper = 0;               ///< the greatest chunk maxRecordId or overlay id

  [[nodiscard]] const Record* find(std::uint64_t id) const {
    auto it = std::lower_bound(answer.begin(), answer.end(), id,
                               [](const Record& r, std::uint64_t v) { return r.record_id < v; });
    return it != answer.end() && it->record_id == id ? &*it : nullptr;
  }
};

// Runs the encoder once for all `seeds` into one temporary folder; empty when python3 or zstd is
// missing (the caller skips), a failed assertion when the encoder itself fails.
class EncodedGenerations {
 public:
  static bool available() { return has_program("python3") && has_program("zstd"); }

  explicit EncodedGenerations(const std::vector<int>& seeds) {
    std::string command = "python3 '" + std::string(TABRIX_TEST_DATA) + "/gen_encoder.py' '" +
                          folder_.path().string() + "'";
    for (const int seed : seeds) command += " " + std::to_string(seed);
    ok_ = run_program(command).has_value();
    for (const int seed : seeds) {
      if (!ok_) break;
      const fs::path dir = folder_.path() / std::to_string(seed);
      Encoded e;
      e.files = dir / "files";
      auto manifest = core::json::read_json_text<core::DatasetManifest>(file_text(dir / "manifest.json"));
      auto answer = core::json::read_json_text<std::vector<Record>>(file_text(dir / "answer.json"));
      auto overlay = core::json::read_json_text<std::vector<std::uint64_t>>(file_text(dir / "overlay.json"));
      EXPECT_TRUE(manifest && answer && overlay) << "seed " << seed;
      if (!manifest || !answer || !overlay) {
        ok_ = false;
        break;
      }
      e.manifest = std::move(*manifest);
      e.answer = std::move(*answer);
      e.overlay = std::move(*overlay);
      for (const core::ChunkRef& c : e.manifest.chunks) e.upper = std::max(e.upper, c.max_record_id);
      if (!e.overlay.empty()) e.upper = std::max(e.upper, e.overlay.back());
      generations_.push_back(std::move(e));
    }
    EXPECT_TRUE(ok_) << "the generation encoder failed: " << command;
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::vector<Encoded>& all() const { return generations_; }

 private:
  core::test::TempFolder folder_;
  bool ok_ = false;
  std::vector<Encoded> generations_;
};

// Copies every frame of `e` into the store under the dataset's folder.
void put_files(EngineFixture& f, const Encoded& e) {
  for (const auto& entry : fs::recursive_directory_iterator(e.files)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), e.files).generic_string();
    ASSERT_TRUE(f.run(f.store.put_object(dataset_subpath(kTenant, kDataset, relative), file_text(entry.path()))));
  }
}

std::shared_ptr<GenerationView> open_view(EngineFixture& f, const core::DatasetManifest& manifest) {
  auto schema = std::make_shared<const core::DatasetSchema>();
  auto view = f.run(view_for_generation(f.engine, schema, kTenant, kDataset, manifest));
  EXPECT_TRUE(view) << (view ? "" : view.error().to_string());
  return view ? *view : nullptr;
}

std::string record_text(const Record& r) { return core::json::write_json_text(r); }

std::vector<std::uint64_t> ids_of(const std::vector<Record>& rows) {
  std::vector<std::uint64_t> ids;
  for (const Record& r : rows) ids.push_back(r.record_id);
  return ids;
}

// Rows must be the answer's records, field for field.
void expect_answer_rows(const Encoded& e, const std::vector<Record>& rows, const std::string& where) {
  for (const Record& row : rows) {
    const Record* want = e.find(row.record_id);
    ASSERT_NE(want, nullptr) << where << ": record " << row.record_id << " is not in the generation";
    ASSERT_EQ(record_text(row), record_text(*want)) << where;
  }
}

// ---------------------------------------------------------------------------------------------
// What a scan must return, from the answer alone.

struct Filter {
  const char* name;
  std::function<bool(const Record&)> accept;
};

const std::vector<Filter>& filters() {
  static const std::vector<Filter> all = {
      {"every record", [](const Record&) { return true; }},
      {"odd ids", [](const Record& r) { return r.record_id % 2 == 1; }},
      {"field 1 holds text",
       [](const Record& r) {
         auto it = r.fields.find(1);
         return it != r.fields.end() && it->second.if_text().has_value();
       }},
      {"one id in seven", [](const Record& r) { return r.record_id % 7 == 3; }},
      {"no record", [](const Record&) { return false; }},
  };
  return all;
}

struct ExpectedPage {
  std::vector<std::uint64_t> rows;
  std::optional<std::uint64_t> next;
  std::vector<std::uint64_t> offered;  ///< the ids the predicate must see, in order
};

ExpectedPage expected_page(const Encoded& e, std::uint64_t after, std::size_t limit, const RecordIdSet* ids,
                           bool include_deleted, const Filter& filter) {
  const std::size_t page = std::max<std::size_t>(limit, 1);
  ExpectedPage out;
  for (const Record& r : e.answer) {
    if (r.record_id <= after) continue;
    if (ids != nullptr && !ids->contains(r.record_id)) continue;
    if (r.deleted && !include_deleted) continue;
    out.offered.push_back(r.record_id);
    if (!filter.accept(r)) continue;
    out.rows.push_back(r.record_id);
    if (out.rows.size() == page) {
      if (e.upper > r.record_id) out.next = r.record_id;
      break;
    }
  }
  return out;
}

// The id sets a scan is given: none, empty, a sample with ids the generation lacks, the ids of a
// few chunks only (the rest skipped whole), ids outside every chunk's range, and ids past everything.
std::optional<RecordIdSet> id_set(const Encoded& e, CaseRandom& random, int kind) {
  RecordIdSet set;
  switch (kind) {
    case 0:
      return std::nullopt;
    case 1:
      return set;
    case 2:
      for (const Record& r : e.answer) {
        if (random.chance(3)) set.insert(r.record_id);
        if (random.chance(9)) set.insert(r.record_id + 1);
      }
      return set;
    case 3:
      for (const core::ChunkRef& c : e.manifest.chunks) {
        if (!random.chance(4)) continue;
        for (const Record& r : e.answer) {
          if (r.record_id >= c.min_record_id && r.record_id <= c.max_record_id && !random.chance(5)) {
            set.insert(r.record_id);
          }
        }
      }
      return set;
    case 4:
      // Only ids between two chunks' ranges or past the last: the records there come from the
      // overlay alone, and no chunk holds any of them.
      for (std::size_t k = 0; k < e.manifest.chunks.size(); ++k) {
        const std::uint64_t from = k == 0 ? 0 : e.manifest.chunks[k - 1].max_record_id + 1;
        for (std::uint64_t id = from; id < e.manifest.chunks[k].min_record_id; ++id) {
          if (!random.chance(3)) set.insert(id);
        }
      }
      for (std::uint64_t id : e.overlay) {
        if (e.manifest.chunks.empty() || id > e.manifest.chunks.back().max_record_id) set.insert(id);
      }
      return set;
    default:
      set.insert(e.upper + 1);
      set.insert(e.upper + 1000);
      set.insert(UINT64_MAX);
      return set;
  }
}
constexpr int kIdSetKinds = 6;

struct ScanCall {
  std::uint64_t after = 0;
  std::size_t limit = 0;
  const RecordIdSet* ids = nullptr;
  bool include_deleted = false;
  const Filter* filter = nullptr;

  [[nodiscard]] std::string describe() const {
    return "after " + std::to_string(after) + ", limit " + std::to_string(limit) + ", " +
           (ids == nullptr ? std::string("no id set") : std::to_string(ids->size()) + " ids") +
           (include_deleted ? ", deleted included, " : ", deleted excluded, ") + filter->name;
  }
};

// One scan call against the answer: rows, `next` and what the predicate was shown.
void check_scan(EngineFixture& f, const Encoded& e, const GenerationView& view, const ScanCall& call,
                std::optional<std::uint64_t>* next_out = nullptr) {
  std::vector<std::uint64_t> offered;
  const RecordPredicate predicate = [&](const Record& r) {
    offered.push_back(r.record_id);
    return call.filter->accept(r);
  };
  auto page = f.run(scan_version_rows(view, call.after, call.limit, call.ids, call.include_deleted, predicate));
  ASSERT_TRUE(page) << call.describe() << ": " << page.error().to_string();
  const ExpectedPage want = expected_page(e, call.after, call.limit, call.ids, call.include_deleted, *call.filter);
  ASSERT_EQ(ids_of(page->rows), want.rows) << call.describe();
  ASSERT_EQ(page->next, want.next) << call.describe();
  ASSERT_EQ(offered, want.offered) << call.describe();
  expect_answer_rows(e, page->rows, call.describe());
  if (next_out != nullptr) *next_out = page->next;
}

// ---------------------------------------------------------------------------------------------

// Seeds cover every shape the encoder makes: no records, one, a few dozen in tiny chunks, and
// thousands in chunks of up to 8192; with none to five delta files, ids from 0 or from above it.
const std::vector<int> kSeeds = {0, 1, 2, 3, 4, 5, 6, 8, 11, 12, 14, 15, 20, 22, 25, 30};

// The encoder's frames read back through the core decoders as the records it says they hold: the
// two sides agree on the formats before the views are judged by its answer.
TEST(GenerationViewOracle, FramesOfTheIndependentEncoderDecodeToItsAnswer) {
  if (!EncodedGenerations::available()) GTEST_SKIP() << "python3 or zstd is missing";
  const EncodedGenerations generations(kSeeds);
  ASSERT_TRUE(generations.ok());
  for (const Encoded& e : generations.all()) {
    std::map<std::uint64_t, Record> merged;
    for (const core::ChunkRef& ref : e.manifest.chunks) {
      auto chunk = core::decode_chunk(file_text(e.files / ref.path), ref.checksum);
      ASSERT_TRUE(chunk) << ref.path << ": " << chunk.error().to_string();
      auto records = core::decode_chunk_records(*chunk);
      ASSERT_TRUE(records) << ref.path << ": " << records.error().to_string();
      ASSERT_EQ(records->size(), ref.count) << ref.path;
      ASSERT_EQ(records->front().record_id, ref.min_record_id) << ref.path;
      ASSERT_EQ(records->back().record_id, ref.max_record_id) << ref.path;
      for (Record& r : *records) merged[r.record_id] = std::move(r);
    }
    for (const core::FileRef& ref : e.manifest.deltas) {
      auto payload = core::decode_frame(core::FrameKind::Delta, file_text(e.files / ref.path), ref.checksum);
      ASSERT_TRUE(payload) << ref.path << ": " << payload.error().to_string();
      auto entries = core::read_entry_lines<core::DeltaEntry>(*payload);
      ASSERT_TRUE(entries) << ref.path << ": " << entries.error().to_string();
      ASSERT_EQ(entries->size(), ref.count) << ref.path;
      for (core::DeltaEntry& entry : *entries) merged[entry.record.record_id] = std::move(entry.record);
    }
    std::vector<Record> all;
    for (auto& [id, r] : merged) all.push_back(std::move(r));
    ASSERT_EQ(ids_of(all), ids_of(e.answer)) << e.manifest.commit_id;
    expect_answer_rows(e, all, e.manifest.commit_id);
  }
}

// Every read of a view against the answer: its overlay, whole passes page by page with every page
// size (0 and 1 included), single pages from random cursors, the walk and lookups by id.
TEST(GenerationViewOracle, ViewsReadTheGenerationTheEncoderWrote) {
  if (!EncodedGenerations::available()) GTEST_SKIP() << "python3 or zstd is missing";
  const EncodedGenerations generations(kSeeds);
  ASSERT_TRUE(generations.ok());
  for (const Encoded& e : generations.all()) {
    SCOPED_TRACE(e.manifest.commit_id);
    EngineFixture f;
    put_files(f, e);
    auto view = open_view(f, e.manifest);
    ASSERT_NE(view, nullptr);
    CaseRandom random(0x51ED + e.manifest.version);

    // The overlay holds exactly the records the delta files leave.
    std::vector<std::uint64_t> overlay_ids;
    for (const auto& [id, r] : *view->overlay) {
      overlay_ids.push_back(id);
      ASSERT_NE(e.find(id), nullptr);
      ASSERT_EQ(record_text(r), record_text(*e.find(id)));
    }
    ASSERT_EQ(overlay_ids, e.overlay);

    // Whole passes, following `next` until it is absent; together the pages are the filtered answer.
    static constexpr std::size_t kLimits[] = {0, 1, 2, 7, 100, 8192};
    for (int pass = 0; pass < 8; ++pass) {
      const auto ids = id_set(e, random, static_cast<int>(random.below(kIdSetKinds)));
      ScanCall call;
      call.limit = random.pick(kLimits);
      call.ids = ids ? &*ids : nullptr;
      call.include_deleted = random.chance(2);
      call.filter = &filters()[random.below(filters().size())];
      std::size_t pages = 0;
      for (;;) {
        std::optional<std::uint64_t> next;
        ASSERT_NO_FATAL_FAILURE(check_scan(f, e, *view, call, &next));
        if (!next) break;
        ASSERT_GT(*next, call.after) << call.describe();
        call.after = *next;
        ASSERT_LE(++pages, e.answer.size() + 1) << "a pass that never ends";
      }
    }

    // Single pages from any cursor: on a record, in a gap, before everything, at or past the end.
    for (int n = 0; n < 60; ++n) {
      const auto ids = id_set(e, random, static_cast<int>(random.below(kIdSetKinds)));
      ScanCall call;
      switch (random.below(4)) {
        case 0: call.after = 0; break;
        case 1: call.after = e.answer.empty() ? 0 : e.answer[random.below(e.answer.size())].record_id; break;
        case 2: call.after = random.below(e.upper + 3); break;
        default: call.after = e.upper + random.below(2); break;
      }
      call.limit = random.pick(kLimits);
      call.ids = ids ? &*ids : nullptr;
      call.include_deleted = random.chance(2);
      call.filter = &filters()[random.below(filters().size())];
      ASSERT_NO_FATAL_FAILURE(check_scan(f, e, *view, call));
    }

    // The walk: one batch per chunk that yields records (overlay records up to its maxRecordId
    // included), one for the overlay past the last chunk, never an empty one; slots emptied behind.
    for (const bool include_deleted : {false, true}) {
      std::vector<std::vector<std::uint64_t>> want;
      std::uint64_t cursor = 0;
      auto batch_up_to = [&](std::optional<std::uint64_t> end) {
        std::vector<std::uint64_t> batch;
        for (const Record& r : e.answer) {
          if (r.record_id > cursor && (!end || r.record_id <= *end) && (include_deleted || !r.deleted)) {
            batch.push_back(r.record_id);
          }
        }
        if (!batch.empty()) want.push_back(std::move(batch));
      };
      for (const core::ChunkRef& c : e.manifest.chunks) {
        batch_up_to(c.max_record_id);
        cursor = std::max(cursor, c.max_record_id);
      }
      batch_up_to(std::nullopt);

      std::vector<std::vector<std::uint64_t>> got;
      std::vector<Record> rows;
      const RecordBatchStep step = [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
        got.push_back(ids_of(batch));
        for (Record& r : batch) rows.push_back(std::move(r));
        return {};
      };
      auto walked = f.run(for_each_record_batch(*view, include_deleted, step));
      ASSERT_TRUE(walked) << walked.error().to_string();
      ASSERT_EQ(got, want) << (include_deleted ? "deleted included" : "deleted excluded");
      expect_answer_rows(e, rows, "walk");
      std::lock_guard lock(view->chunk_slot_mutex);
      for (const auto& slot : view->chunk_slots) ASSERT_EQ(slot, nullptr) << "a walk keeps a chunk it passed";
    }

    // Lookups: every record (deleted ones as stored), and ids the generation lacks: in a gap of a
    // chunk's range, between chunks, 0, past the end.
    for (const Record& r : e.answer) {
      auto found = f.run(find_record(*view, r.record_id));
      ASSERT_TRUE(found) << found.error().to_string();
      ASSERT_TRUE(found->has_value()) << r.record_id;
      ASSERT_EQ(record_text(**found), record_text(r));
    }
    for (int n = 0; n < 200; ++n) {
      std::uint64_t id = n < 3 ? std::uint64_t{n == 0 ? 0 : n == 1 ? e.upper + 1 : UINT64_MAX}
                               : random.below(e.upper + 2);
      if (e.find(id) != nullptr) continue;
      auto found = f.run(find_record(*view, id));
      ASSERT_TRUE(found) << found.error().to_string();
      ASSERT_FALSE(found->has_value()) << "found record " << id << " that the generation lacks";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Damage

// Counts the reads that reach the store, by path.
class CountingStore final : public store::ForwardingStore {
 public:
  explicit CountingStore(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("CountingStore", std::move(inner)) {}

  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      reads_.emplace_back(path.as_str());
    }
    return inner().get(path, options);
  }

  /// How many reads named a path that ends with "/" + `relative`.
  [[nodiscard]] std::size_t reads_of(const std::string& relative) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(reads_.begin(), reads_.end(), [&](const std::string& p) {
      return p.ends_with("/" + relative);
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reads_;
};

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::uint32_t content_crc(std::string_view frame) {
  const auto* bytes = reinterpret_cast<const Bytef*>(frame.data() + core::frame_layout::kHeaderSize);
  return static_cast<std::uint32_t>(::crc32(0, bytes, static_cast<uInt>(frame.size() - core::frame_layout::kHeaderSize)));
}

// A damage done to one file of a generation (or to the manifest's record of it), and the text the
// read must fail with, given the full store path, the manifest's checksum and the damaged bytes.
struct Damage {
  const char* name;
  /// The file's new bytes (nothing: the file is removed); may change the manifest's checksum.
  std::function<std::optional<std::string>(std::string bytes, std::uint32_t& manifest_checksum)> apply;
  std::function<std::string(const std::string& path, std::uint32_t manifest_checksum, const std::string& bytes,
                            const char* kind)>
      text;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"missing file",
       [](std::string, std::uint32_t&) -> std::optional<std::string> { return std::nullopt; },
       [](const std::string& path, std::uint32_t, const std::string&, const char*) {
         return "corrupt: manifest names missing file " + path;
       }},
      {"flipped byte in the compressed payload",
       [](std::string bytes, std::uint32_t&) -> std::optional<std::string> {
         bytes[core::frame_layout::kHeaderSize + (bytes.size() - core::frame_layout::kHeaderSize) / 2] ^= 0x20;
         return bytes;
       },
       [](const std::string&, std::uint32_t checksum, const std::string& bytes, const char*) {
         return "corrupt: checksum mismatch: file says " + hex8(checksum) + ", content is " + hex8(content_crc(bytes));
       }},
      {"manifest checksum other than the file's",
       [](std::string bytes, std::uint32_t& checksum) -> std::optional<std::string> {
         checksum ^= 0x00010001;
         return bytes;
       },
       [](const std::string&, std::uint32_t checksum, const std::string& bytes, const char*) {
         return "corrupt: checksum mismatch: file says " + hex8(checksum) + ", content is " + hex8(content_crc(bytes));
       }},
      {"wrong frame kind",
       [](std::string bytes, std::uint32_t&) -> std::optional<std::string> {
         bytes[core::frame_layout::kKindOffset] = 3;
         return bytes;
       },
       [](const std::string&, std::uint32_t, const std::string&, const char* kind) {
         return std::string("corrupt: expected frame kind ") + kind + ", found 3";
       }},
      {"frame cut inside its header",
       [](std::string bytes, std::uint32_t&) -> std::optional<std::string> { return bytes.substr(0, 16); },
       [](const std::string&, std::uint32_t, const std::string&, const char*) {
         return std::string("corrupt: truncated frame");
       }},
      {"not a frame",
       [](std::string bytes, std::uint32_t&) -> std::optional<std::string> {
         bytes[0] = 'X';
         return bytes;
       },
       [](const std::string&, std::uint32_t, const std::string&, const char*) {
         return std::string("corrupt: not a Tabrix frame");
       }},
  };
  return all;
}

// Every damage, done to a chunk and to a delta file: the read that meets it fails with the exact
// text, nothing is cached under the damaged file's key (nor an overlay for a failed build), and
// once the file is repaired the same engine reads the generation right, caching it.
TEST(GenerationViewOracle, DamagedFilesFailWithExactTextsAndCacheNothing) {
  if (!EncodedGenerations::available()) GTEST_SKIP() << "python3 or zstd is missing";
  const EncodedGenerations generations({2});
  ASSERT_TRUE(generations.ok());
  const Encoded& e = generations.all().front();
  ASSERT_GE(e.manifest.chunks.size(), 3u) << "the damage generation needs several chunks";
  ASSERT_GE(e.manifest.deltas.size(), 2u) << "the damage generation needs several delta files";

  for (const Damage& damage : damages()) {
    for (const bool in_delta : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) + (in_delta ? " (delta file)" : " (chunk)"));
      EngineFixture f;
      put_files(f, e);
      core::DatasetManifest manifest = e.manifest;
      const std::size_t at = 1;
      std::string& relative = in_delta ? manifest.deltas[at].path : manifest.chunks[at].path;
      std::uint32_t& checksum = in_delta ? manifest.deltas[at].checksum : manifest.chunks[at].checksum;
      const std::string path = dataset_subpath(kTenant, kDataset, relative);
      const std::string sound = file_text(e.files / relative);
      const auto damaged = damage.apply(sound, checksum);
      if (damaged) {
        ASSERT_TRUE(f.run(f.store.put_object(path, *damaged)));
      } else {
        ASSERT_TRUE(f.run(f.store.delete_object(path)));
      }
      const std::string want = damage.text(path, checksum, damaged.value_or(""), in_delta ? "Delta" : "Chunk");
      const auto now = [&] { return f.engine->clock().now(); };
      const FrameKey file_key{relative, kTenant, kDataset, checksum};
      const GenerationKey overlay_key{kTenant, kDataset, manifest.version, manifest.commit_id};
      // A record that only the damaged chunk holds (the overlay would answer for any other).
      std::uint64_t chunk_id = 0;
      for (const Record& r : e.answer) {
        if (r.record_id >= manifest.chunks[at].min_record_id && r.record_id <= manifest.chunks[at].max_record_id &&
            !std::binary_search(e.overlay.begin(), e.overlay.end(), r.record_id)) {
          chunk_id = r.record_id;
        }
      }
      ASSERT_NE(chunk_id, 0u) << "the damaged chunk holds no record of its own";

      if (in_delta) {
        auto schema = std::make_shared<const core::DatasetSchema>();
        auto view = f.run(view_for_generation(f.engine, schema, kTenant, kDataset, manifest));
        ASSERT_FALSE(view) << "a view built over a damaged delta file";
        EXPECT_EQ(view.error().to_string(), want);
        EXPECT_EQ(f.engine->caches().delta_file_cache.get(file_key, now()), nullptr);
        EXPECT_EQ(f.engine->caches().delta_map_cache.get(overlay_key, now()), nullptr);
        EXPECT_EQ(f.engine->caches().delta_map_cache.used(), 0u);
      } else {
        auto view = open_view(f, manifest);
        ASSERT_NE(view, nullptr);
        // Each read that meets the chunk fails alike, and leaves its slot and the cache empty.
        const RecordPredicate all = [](const Record&) { return true; };
        auto page = f.run(scan_version_rows(*view, 0, 100000, nullptr, true, all));
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().to_string(), want);
        const RecordBatchStep keep = [](std::vector<Record>) -> std::expected<void, EngineError> { return {}; };
        auto walked = f.run(for_each_record_batch(*view, true, keep));
        ASSERT_FALSE(walked);
        EXPECT_EQ(walked.error().to_string(), want);
        auto found = f.run(find_record(*view, chunk_id));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().to_string(), want);
        EXPECT_EQ(f.engine->caches().chunk_cache.get(file_key, now()), nullptr);
        {
          std::lock_guard lock(view->chunk_slot_mutex);
          EXPECT_EQ(view->chunk_slots[at], nullptr);
        }
      }

      // Repaired (the sound file back, and the manifest's own checksum), the same engine reads on.
      ASSERT_TRUE(f.run(f.store.put_object(path, sound)));
      auto view = open_view(f, e.manifest);
      ASSERT_NE(view, nullptr);
      std::vector<Record> rows;
      const RecordBatchStep step = [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
        for (Record& r : batch) rows.push_back(std::move(r));
        return {};
      };
      auto walked = f.run(for_each_record_batch(*view, true, step));
      ASSERT_TRUE(walked) << walked.error().to_string();
      ASSERT_EQ(ids_of(rows).size(),
                static_cast<std::size_t>(std::count_if(e.answer.begin(), e.answer.end(),
                                                       [](const Record& r) { return r.record_id > 0; })));
      expect_answer_rows(e, rows, "after repair");
      auto found = f.run(find_record(*view, chunk_id));
      ASSERT_TRUE(found && found->has_value());
      // The keys checked above are the keys a sound read fills.
      const FrameKey sound_key{relative, kTenant, kDataset,
                               in_delta ? e.manifest.deltas[at].checksum : e.manifest.chunks[at].checksum};
      if (in_delta) {
        EXPECT_NE(f.engine->caches().delta_file_cache.get(sound_key, now()), nullptr);
        EXPECT_NE(f.engine->caches().delta_map_cache.get(overlay_key, now()), nullptr);
      } else {
        EXPECT_NE(f.engine->caches().chunk_cache.get(sound_key, now()), nullptr);
      }
    }
  }
}

// A chunk whose id range holds none of the scan's ids is never read, whichever the page size; the
// chunks that hold some are read once per view however many pages pass through them.
TEST(GenerationViewOracle, ChunksAnIdSetSkipsAreNeverRead) {
  if (!EncodedGenerations::available()) GTEST_SKIP() << "python3 or zstd is missing";
  const EncodedGenerations generations({14, 22});
  ASSERT_TRUE(generations.ok());
  for (const Encoded& e : generations.all()) {
    SCOPED_TRACE(e.manifest.commit_id);
    ASSERT_GE(e.manifest.chunks.size(), 6u);
    EngineFixture f;
    put_files(f, e);
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
      // Wanted: chunks 1 and 4 (their first and last records), and ids past the last chunk that
      // the generation may or may not hold.
      RecordIdSet ids;
      const std::set<std::size_t> wanted = {1, 4};
      for (const std::size_t k : wanted) {
        ids.insert(e.manifest.chunks[k].min_record_id);
        ids.insert(e.manifest.chunks[k].max_record_id);
      }
      for (std::uint64_t id = e.manifest.chunks.back().max_record_id + 1; id < e.upper + 3; ++id) ids.insert(id);
      auto counting = std::make_shared<CountingStore>(f.racing);
      store::DocumentStore counted = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), f.pool);
      auto engine = std::make_shared<Engine>(counted, EngineSettings{}, f.clock);
      auto schema = std::make_shared<const core::DatasetSchema>();
      auto view = f.run(view_for_generation(engine, schema, kTenant, kDataset, e.manifest));
      ASSERT_TRUE(view) << view.error().to_string();

      ScanCall call;
      call.limit = limit;
      call.ids = &ids;
      call.filter = &filters()[0];
      for (;;) {
        std::optional<std::uint64_t> next;
        ASSERT_NO_FATAL_FAILURE(check_scan(f, e, **view, call, &next));
        if (!next) break;
        call.after = *next;
      }
      for (std::size_t k = 0; k < e.manifest.chunks.size(); ++k) {
        const std::size_t reads = counting->reads_of(e.manifest.chunks[k].path);
        if (wanted.contains(k)) {
          EXPECT_EQ(reads, 1u) << "chunk " << k << ", limit " << limit;
        } else {
          EXPECT_EQ(reads, 0u) << "chunk " << k << " read though the id set skips it, limit " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::engine::views_oracle_test
