// The files a commit writes beside its chunks: which files, under which names, with references
// that match the stored frames; decoded back by the core's readers and by an outside reader of the
// frame format; a name already taken is never written over; chunk re-encoding; and the fresh names
// and references of chunk files.
#include "dataset_store/commit_files.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

using core::test::jan2_at;

// Field 1 takes the record's version and field 4 stays at version 1, so a record of version 2
// holds fields of different ages and a reader that mixed them up would show. The number in field 4
// follows from the id: record 3 gets 37.5.
core::Record record(std::uint64_t id, std::uint64_t version, const char* region) {
  core::Record r;
  r.record_id = id;
  r.version = version;
  r.fields[1] = core::CellValue(region);
  r.fields[4] = core::CellValue(12.5 * static_cast<double>(id));
  r.field_versions[1] = version;
  r.field_versions[4] = 1;
  return r;
}

// The entries that every write in this fixture hands over, and the list the decoded delta file is
// compared with. The second text is outside ASCII, so its bytes must survive encoding too.
std::vector<core::DeltaEntry> deltas() {
  // A line feed inside a text must not split its entry's line.
  return {{"op-1", record(3, 2, "North\nEast")}, {"op-2", record(9, 1, "Süd")}};
}
// The version that op-1 above replaces: record 3 at version 1 with "North", where the delta entry
// holds version 2. One entry against the two delta entries keeps the counts in the references
// apart.
std::vector<core::HistoryEntry> history() { return {{record(3, 1, "North"), "op-1", jan2_at(9), 21}}; }
// Between them the two entries have each optional member once empty and once filled, so both forms
// go through the file and back. They name records 3 and 9, as the delta entries do.
std::vector<core::IndexDeltaEntry> index_deltas() {
  return {{1, std::nullopt, 3, "north", "north\neast", "North East"}, {1, 2, 9, std::nullopt, "süd", "Süd"}};
}

// The CRC-32 the frame's header holds, read as the format lays it out.
std::uint32_t header_checksum(const std::string& frame) {
  // The bytes are read as unsigned, since a plain char of 0x80 or more could widen to a negative
  // number and smear ones over the higher bytes. The lowest byte comes first: 78 56 34 12 reads as
  // 0x12345678. Widening each byte to 32 bits before its shift keeps the top one from overflowing
  // an int.
  const auto* at = reinterpret_cast<const unsigned char*>(frame.data() + core::frame_layout::kChecksumOffset);
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Writes commits of tenant 3, dataset 42, generation 3 and looks at the objects they leave under
// `u3/datasets/42/`. References hold paths relative to that folder, so the helpers add or strip
// the prefix when they go between a reference and the store.
class CommitFilesTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  static CommitFileNames names(std::uint64_t seq = 7) { return {3, 42, 3, seq, "c1"}; }
  // History and index entries vary from test to test, while the delta entries stay those of
  // `deltas()`. The sequence number is part of every file name, so a second write with the same
  // number meets the names of the first.
  std::expected<CommitFiles, EngineError> write(std::vector<core::HistoryEntry> h,
                                                std::vector<core::IndexDeltaEntry> i, std::uint64_t seq = 7) {
    // The delta entries go in as a shared, constant vector and the other two lists are moved in.
    // `run` drives the write to its end, so callers get a finished result.
    return run(write_commit_files(*engine, names(seq), std::make_shared<const std::vector<core::DeltaEntry>>(deltas()),
                                  std::move(h), std::move(i)));
  }
  // Lists the whole dataset folder, so a file that should not have been written shows up as well.
  // Sorting makes the comparison independent of the order in which the store lists.
  std::vector<std::string> stored_names() {
    std::vector<std::string> out;
    const auto listed = run(store.list_objects(std::string("u3/datasets/42"))).value();
    for (const auto& entry : listed) out.push_back(entry.path.substr(std::strlen("u3/datasets/42/")));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stored frame of `ref`, checked against the reference: its length, and the header's CRC.
  std::string stored_frame(const core::FileRef& ref) {
    // A missing object is recorded as a failure without ending the test, because the fatal ASSERT
    // macros cannot be used in a function that returns a value. The caller then gets an empty
    // string, which holds no header to decode.
    auto frame = bytes("u3/datasets/42/" + ref.path);
    EXPECT_TRUE(frame) << ref.path;
    if (!frame) return {};
    EXPECT_EQ(ref.bytes, frame->size()) << ref.path;
    EXPECT_EQ(ref.checksum, header_checksum(*frame)) << ref.path;
    // Ties this helper to writes with the default sequence number; a test that passes its own must
    // check the reference itself.
    EXPECT_EQ(ref.seq, 7u);
    return *frame;
  }
};

// Runs the four combinations of the two optional lists. For each it checks the names in the store,
// then follows every reference to its frame and decodes that back to the entries given.
TEST_F(CommitFilesTest, WritesTheDeltaFileAlwaysAndTheOthersOnlyWithEntries) {
  struct Case {
    const char* label;
    bool with_history;
    bool with_index_deltas;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"nothing replaced, no index changed", false, false, {"gen3/deltas/000000000007-c1.bin"}},
      {"records replaced", true, false, {"gen3/deltas/000000000007-c1.bin", "gen3/history/000000000007-c1.bin"}},
      {"an index changed", false, true,
       {"gen3/deltas/000000000007-c1.bin", "gen3/index-deltas/000000000007-c1.bin"}},
      {"both",
       true,
       true,
       {"gen3/deltas/000000000007-c1.bin", "gen3/history/000000000007-c1.bin",
        "gen3/index-deltas/000000000007-c1.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one sequence number and therefore the same file names. Without clearing the
    // folder, the second case would fail on the delta name taken by the first, and leftovers would
    // spoil the list of stored names.
    ASSERT_TRUE(run(store.delete_prefix(std::string("u3/datasets/42"))));
    auto files = write(c.with_history ? history() : std::vector<core::HistoryEntry>{},
                       c.with_index_deltas ? index_deltas() : std::vector<core::IndexDeltaEntry>{});
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(stored_names(), c.stored);

    EXPECT_EQ(files->delta.path, "gen3/deltas/000000000007-c1.bin");
    EXPECT_EQ(files->delta.count, 2u);
    const std::string delta_frame = stored_frame(files->delta);
    // The reader gets the checksum from the reference and the kind it expects, so the reference
    // alone has to be enough to open the file.
    auto delta_lines = core::decode_frame(core::FrameKind::Delta, delta_frame, files->delta.checksum);
    ASSERT_TRUE(delta_lines);
    EXPECT_EQ(core::read_entry_lines<core::DeltaEntry>(*delta_lines).value(), deltas());

    // Must be fatal: the block below dereferences the optional reference, and a missing one would
    // be undefined behaviour instead of a failed check.
    ASSERT_EQ(files->history.has_value(), c.with_history);
    if (c.with_history) {
      EXPECT_EQ(files->history->path, "gen3/history/000000000007-c1.bin");
      EXPECT_EQ(files->history->count, 1u);
      auto payload =
          core::decode_frame(core::FrameKind::History, stored_frame(*files->history), files->history->checksum);
      ASSERT_TRUE(payload);
      // History lines are parsed one document at a time, whereas the delta and index files go
      // through `read_entry_lines`.
      auto read = core::decode_json_lines(*payload, [](std::string_view line) {
        return core::parse_document<core::HistoryEntry>(line);
      });
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, history());
    }
    ASSERT_EQ(files->index_delta.has_value(), c.with_index_deltas);
    if (c.with_index_deltas) {
      EXPECT_EQ(files->index_delta->count, 2u);
      auto payload = core::decode_frame(core::FrameKind::IndexDelta, stored_frame(*files->index_delta),
                                        files->index_delta->checksum);
      ASSERT_TRUE(payload);
      EXPECT_EQ(core::read_entry_lines<core::IndexDeltaEntry>(*payload).value(), index_deltas());
    }
  }
}

TEST_F(CommitFilesTest, SequenceNumbersArePaddedToTwelveDigitsAndLargerOnesWrittenWhole) {
  // Both sides of the padding limit: 999'999'999'999 fills the twelve digits exactly, and the next
  // number has thirteen and is neither cut nor wrapped. Each number gives a name of its own, so
  // the folder needs no clearing between the cases.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "gen3/deltas/000000000000-c1.bin"},
      {7, "gen3/deltas/000000000007-c1.bin"},
      {999'999'999'999, "gen3/deltas/999999999999-c1.bin"},
      {1'000'000'000'000, "gen3/deltas/1000000000000-c1.bin"},
  };
  for (const auto& [seq, name] : cases) {
    auto files = write({}, {}, seq);
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(files->delta.path, name);
    EXPECT_EQ(files->delta.seq, seq);
    EXPECT_TRUE(bytes(std::string("u3/datasets/42/") + name)) << name;
  }
}

// Another writer's file under one of the commit's names: the commit fails with the store's error
// for that name, and the file keeps its bytes. Each case is a commit of its own (sequence number),
// since the writes that a failed commit no longer awaits may still land.
TEST_F(CommitFilesTest, ANameAlreadyTakenFailsTheCommitAndIsNeverWrittenOver) {
  // One case for each of the three kinds of file, so a clash is noticed wherever it happens and
  // not just on the delta file.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {11, "gen3/index-deltas/000000000011-c1.bin"},
      {12, "gen3/history/000000000012-c1.bin"},
      {13, "gen3/deltas/000000000013-c1.bin"},
  };
  for (const auto& [seq, taken] : cases) {
    SCOPED_TRACE(taken);
    const std::string path = "u3/datasets/42/" + taken;
    ASSERT_TRUE(run(store.put_object(path, "someone else's")));
    // Both optional lists are filled so that all three names are attempted; with an empty list the
    // taken name might never be written to and the clash would not arise.
    auto files = write(history(), index_deltas(), seq);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind, EngineError::Kind::Store);
    EXPECT_EQ(files.error().to_string(), "store: already exists: " + path);
    EXPECT_EQ(bytes(path), "someone else's");
  }
}

TEST_F(CommitFilesTest, AStoreThatRefusesWritesFailsTheCommitWithItsError) {
  // With no writes left in the budget, the first attempt to write is already refused.
  faults->set_write_budget(0);
  auto files = write(history(), index_deltas());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(files.error().to_string().starts_with("store: ")) << files.error().to_string();
  // The text is matched only as far as the generation folder, which leaves open which of the
  // commit's files is reported.
  EXPECT_NE(files.error().to_string().find("injected fault on write to u3/datasets/42/gen3/"), std::string::npos)
      << files.error().to_string();
}

// Python reads the stored delta frame by the format alone (header, zlib's CRC-32 of the
// compressed bytes, the zstd command line to decompress, json for each line).
TEST_F(CommitFilesTest, AnOutsideReaderOfTheFrameFormatReadsTheDeltaFile) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) GTEST_SKIP() << "python3 or zstd missing";
  auto files = write({}, {});
  ASSERT_TRUE(files) << files.error().to_string();
  const std::string file = (folder.path() / "u3/datasets/42" / files->delta.path).string();
  const std::string lines[] = {file};
  // The script's argument is a file whose first line holds the path, hence the extra read before
  // the frame is opened. `<4sBIQ` is little-endian without padding: 4 + 1 + 4 + 8 = 17 bytes,
  // after which the compressed body starts. The length is compared with the decompressed size. The
  // payload ends in a line feed, so the split leaves an empty last piece that `[:-1]` drops.
  auto printed = core::test::python_output(R"(
import json, struct, subprocess, sys, zlib
sys.stdout.reconfigure(encoding='utf-8')
path = open(sys.argv[1]).read().strip()
data = open(path, 'rb').read()
magic, kind, crc, length = struct.unpack('<4sBIQ', data[:17])
body = data[17:]
plain = subprocess.run(['zstd', '-d', '-c', '-q'], input=body, stdout=subprocess.PIPE, check=True).stdout
print(magic.decode(), kind, crc == zlib.crc32(body), crc, length == len(plain), len(data), plain.endswith(b'\n'))
for line in plain.split(b'\n')[:-1]:
    entry = json.loads(line)
    print(entry['operationId'], entry['record']['recordId'], entry['record']['fields']['1'])
)",
                                           lines);
  ASSERT_TRUE(printed);
  // Record 3's text holds a line feed, so its entry prints over two lines here although it is a
  // single line in the file.
  const std::string expected = "TBX1 2 True " + std::to_string(files->delta.checksum) + " True " +
                               std::to_string(files->delta.bytes) + " True\nop-1 3 North\nEast\nop-2 9 Süd\n";
  EXPECT_EQ(*printed, expected);
}

TEST_F(CommitFilesTest, RewritingChunksGivesTheFrameAndTheRecordsBack) {
  // The ids ascend but leave gaps, as the codec asks for order and not for consecutive numbers.
  const std::vector<core::Record> records = {record(1, 1, "a"), record(2, 3, "b"), record(40, 1, "c")};
  auto rewritten = run(rewrite_chunks_blocking(*engine, records));
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  EXPECT_EQ(rewritten->records, records);
  auto chunk = core::decode_chunk(rewritten->frame.bytes, rewritten->frame.checksum);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(core::decode_chunk_records(*chunk).value(), records);

  // Out of order: the codec's refusal, as damaged data.
  const std::vector<core::Record> unordered = {record(2, 1, "b"), record(1, 1, "a")};
  // The expected text is taken from the encoder's own refusal of the same records, so the test
  // holds the mapping to `Corrupt` without fixing the codec's wording.
  auto refused = run(rewrite_chunks_blocking(*engine, unordered));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Corrupt);
  EXPECT_EQ(refused.error().to_string(),
            corrupt_from_frame_error(core::encode_chunk(unordered).error()).to_string());
}

// Every chunk file takes a name no other write has: a fresh random version-4 UUID, below the
// dataset's folder (dataset 0's is its permissions folder). Through both ways of handing the
// records over, the same records give the same frame under another name.
TEST_F(CommitFilesTest, AChunkFileTakesAFreshRandomNameBelowItsDataset) {
  std::vector<core::Record> records;
  // Ids 17 to 40 inclusive make 24 records. Neither end equals the count or starts at 1, so
  // swapped values in the reference would show.
  for (std::uint64_t id = 17; id <= 40; ++id) records.push_back(record(id, 1, "a"));
  struct Case {
    std::uint64_t dataset;
    std::string folder;
  };
  const Case cases[] = {{42, "u3/datasets/42/"}, {0, "u3/datasets/permissions/"}};
  std::set<std::string> names;
  std::optional<core::ChunkRef> first;
  for (const Case& c : cases) {
    // The same records go in once as a shared constant vector and once by value. With two datasets
    // that makes four files, whose names must all differ.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(c.folder + (shared ? " shared" : " moved"));
      auto ref = shared ? run(write_chunk_file(*engine, 3, c.dataset, 5,
                                               std::make_shared<const std::vector<core::Record>>(records)))
                        : run(write_chunk_file(*engine, 3, c.dataset, 5, records));
      ASSERT_TRUE(ref) << ref.error().to_string();
      constexpr std::string_view kPrefix = "gen5/chunks/";
      constexpr std::string_view kSuffix = ".bin";
      ASSERT_TRUE(ref->path.starts_with(kPrefix) && ref->path.ends_with(kSuffix)) << ref->path;
      // What remains between "gen5/chunks/" and ".bin" is the UUID, written as 32 lowercase hex
      // digits without hyphens.
      const std::string id = ref->path.substr(kPrefix.size(), ref->path.size() - kPrefix.size() - kSuffix.size());
      ASSERT_EQ(id.size(), 32u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // Without hyphens the version digit sits at index 12 and the variant digit at index 16. The
      // variant's two highest bits are 10, which leaves 8, 9, a or b.
      EXPECT_EQ(id[12], '4') << id;
      EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
      EXPECT_TRUE(names.insert(ref->path).second) << "drawn twice: " << ref->path;

      EXPECT_EQ(ref->count, 24u);
      EXPECT_EQ(ref->min_record_id, 17u);
      EXPECT_EQ(ref->max_record_id, 40u);
      const auto frame = bytes(c.folder + ref->path);
      ASSERT_TRUE(frame) << c.folder << ref->path;
      EXPECT_EQ(ref->bytes, frame->size());
      EXPECT_EQ(ref->checksum, header_checksum(*frame));
      auto chunk = core::decode_chunk(*frame, ref->checksum);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(core::decode_chunk_records(*chunk).value(), records);
      // The first file becomes the yardstick for the other three. Equal checksums and lengths show
      // that the frame depends on the records alone, and not on the dataset, the name or the way
      // they were handed over.
      if (!first) first = *ref;
      EXPECT_EQ(ref->checksum, first->checksum);
      EXPECT_EQ(ref->bytes, first->bytes);
    }
  }
}

}  // namespace
}  // namespace tabrix::engine
