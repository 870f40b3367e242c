/*
 * Checks the chunk format: a frame whose payload is a four-byte record count, a table of
 * sixteen-byte entries and then the records' JSON, one per line. Records go through encode_chunk,
 * and come back through decode_chunk followed by a reader for one record, all of them or those
 * after an id. Damage is caught at two levels: decode_chunk refuses a bad frame or a table that
 * does not fit, while a bad entry is found only when its record is read. Tables the encoder would
 * not write are put together by hand.
 */
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using test::put_le;

// A chunk frame around a table and JSON section written by hand, for tables no writer would make.
std::string chunk_frame(const std::vector<ChunkEntry>& entries, std::string_view section,
                        std::optional<std::uint32_t> count = std::nullopt) {
  std::string payload;
  // A given count replaces the true one, so a table can claim more entries than it holds.
  put_le(payload, count.value_or(static_cast<std::uint32_t>(entries.size())), 4);
  for (const ChunkEntry& e : entries) {
    put_le(payload, e.record_id, 8);
    put_le(payload, e.offset, 4);
    put_le(payload, e.length, 4);
  }
  // Entry offsets count from the start of this section, not from the start of the payload.
  payload += section;
  return encode_frame(FrameKind::Chunk, payload)->bytes;
}

// Only the id and the value of field 1 vary, so two calls with the same arguments give equal
// records. One error column in ABadEntrySpoilsOnlyItsOwnRecord depends on the length of this
// record's JSON.
Record record(std::uint64_t id, CellValue value = "v") {
  return Record{id, 1, {{1, std::move(value)}}, {{1, 1}}, false, std::nullopt};
}

// Gives the exact bytes of one record without a line feed, from which the tests work out lengths
// and offsets.
std::string json_of(const Record& r) {
  std::string out;
  write_record_json(r, out);
  return out;
}

TEST(Chunk, WritesTheTableBeforeTheRecordsJson) {
  const std::vector<Record> records{record(3, "North"), record(8, 12.5)};
  auto frame = encode_chunk(records);
  ASSERT_TRUE(frame);
  auto payload = decode_frame(FrameKind::Chunk, frame->bytes, frame->checksum);
  ASSERT_TRUE(payload);

  const std::string first = json_of(records[0]);
  const std::string second = json_of(records[1]);
  std::string expected;
  put_le(expected, 2, 4);
  put_le(expected, 3, 8);
  put_le(expected, 0, 4);
  put_le(expected, first.size(), 4);
  put_le(expected, 8, 8);
  // The one extra byte is the line feed after the first record. It counts towards the next offset
  // but not towards either length.
  put_le(expected, first.size() + 1, 4);
  put_le(expected, second.size(), 4);
  expected += first + "\n" + second + "\n";
  EXPECT_EQ(*payload, expected);

  auto chunk = decode_chunk(frame->bytes, frame->checksum);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->json_section(), first + "\n" + second + "\n");
  auto back = decode_chunk_records(*chunk);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, records);
}

TEST(Chunk, AnEmptyChunkIsFourZeroBytes) {
  auto frame = encode_chunk({});
  ASSERT_TRUE(frame);
  // The four bytes are the count of zero; no table or JSON follows. The checksum is left out here,
  // so decoding also works without one.
  EXPECT_EQ(*decode_frame(FrameKind::Chunk, frame->bytes), std::string(4, '\0'));
  auto chunk = decode_chunk(frame->bytes);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->entries.empty());
  EXPECT_TRUE(chunk->json_section().empty());
  EXPECT_TRUE(decode_chunk_records(*chunk)->empty());
}

TEST(Chunk, RefusesRecordsOutOfOrder) {
  const std::vector<Record> records{record(8), record(3)};
  auto frame = encode_chunk(records);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(), "json: the records of a chunk must be in ascending record id");
  const std::vector<Record> repeated{record(3), record(3)};
  // Ascending allows equal ids: 3, 3 is written, while 8, 3 is refused.
  EXPECT_TRUE(encode_chunk(repeated));
}

// The payload put together from parts written apart is the one written in a single pass, for any
// cut into runs, refusals included.
TEST(Chunk, PartsWrittenApartMakeTheSamePayload) {
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937_64 random(7);
  // Covers numbers, text, booleans and the empty value, plus a text with a quote and a line feed,
  // which JSON has to escape. An unescaped line feed would break the one-record-per-line layout.
  auto some_value = [&random]() -> CellValue {
    switch (random() % 5) {
      case 0: return CellValue(static_cast<double>(random() % 100'000) / 100.0);
      case 1: return CellValue(fmt::format("Region {}", random() % 50));
      case 2: return CellValue(random() % 2 == 0);
      case 3: return CellValue();
      default: return CellValue("quote \" and \u00e9 and \n");
    }
  };
  auto some_records = [&](std::size_t count, bool in_order) {
    std::vector<Record> records;
    std::uint64_t id = 1 + random() % 10;
    for (std::size_t i = 0; i < count; ++i) {
      Record r{id + 1, 1 + random() % 3, {}, {}, random() % 7 == 0, std::nullopt};
      for (std::uint32_t field = 1; field <= 3; ++field)
        if (random() % 4 != 0) r.fields.emplace(field, some_value());
      if (random() % 5 == 0) r.key = fmt::format("k{}", random() % 100);
      records.push_back(std::move(r));
      // A step of 0 to 2 means that ordered runs also contain repeated ids. Without order the id
      // stays put, and one record is lowered afterwards.
      id += in_order ? random() % 3 : 0;
    }
    // Puts one record just below its predecessor: 6, 6, 6, 6 with `at` 2 becomes 6, 6, 5, 6. Ids
    // start at 2 or more, so the subtraction cannot wrap. Fewer than two records cannot be out of
    // order and are left as they are.
    if (!in_order && count > 1) {
      const std::size_t at = 1 + random() % (count - 1);
      records[at].record_id = records[at - 1].record_id - 1;
    }
    return records;
  };
  auto parts_of = [](std::span<const Record> records, std::vector<std::size_t> cuts) {
    std::vector<ChunkJsonPart> parts;
    std::size_t from = 0;
    // The end is added as a last cut, so the parts cover all records. Seven records with cuts 2,
    // 2, 5 give the runs 0-2, an empty one, 2-5 and 5-7.
    cuts.push_back(records.size());
    for (const std::size_t cut : cuts) {
      parts.push_back(chunk_json_part(records.subspan(from, cut - from)));
      from = cut;
    }
    return parts;
  };
  // Two refusals count as the same only if their messages agree too.
  auto same = [](const std::expected<std::string, FrameError>& a, const std::expected<std::string, FrameError>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error().to_string() == b.error().to_string();
  };
  for (int round = 0; round < 200; ++round) {
    const std::size_t count = round == 0 ? 0 : random() % 40;
    // Every fourth round asks for records out of order, so refusals are compared as well as
    // payloads.
    const std::vector<Record> records = some_records(count, round % 4 != 3);
    std::vector<std::size_t> cuts;
    for (std::size_t k = random() % 5; k > 0; --k) cuts.push_back(count == 0 ? 0 : random() % (count + 1));
    // parts_of needs rising cuts: with a smaller one after a larger, `cut - from` would wrap.
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE(fmt::format("round {}: {} records, {} cuts", round, count, cuts.size()));
    EXPECT_TRUE(same(chunk_payload_of_parts(records, parts_of(records, cuts)), chunk_payload(records)));
  }
  // Parts that do not cover the records are refused rather than written as a short table.
  const std::vector<Record> three = some_records(3, true);
  // Two of three records covered, and below it four where there are three: both too few and too
  // many must be refused.
  const std::vector<ChunkJsonPart> two = {chunk_json_part(std::span<const Record>(three).first(2))};
  EXPECT_FALSE(chunk_payload_of_parts(three, two));
  const std::vector<ChunkJsonPart> four = {chunk_json_part(three), chunk_json_part(std::span<const Record>(three).first(1))};
  EXPECT_FALSE(chunk_payload_of_parts(three, four));
}

TEST(Chunk, RefusesABadFrameOrTable) {
  std::string short_table;
  put_le(short_table, 2, 4);
  // Two entries need 32 bytes of table; this leaves 31.
  short_table += std::string(16 + 15, '\0');
  struct Case {
    const char* what;
    std::string frame;
    const char* error;
  } cases[] = {
      {"a payload of three bytes", encode_frame(FrameKind::Chunk, "abc")->bytes, "truncated frame"},
      {"a count beyond the table", encode_frame(FrameKind::Chunk, short_table)->bytes, "truncated frame"},
      {"a count of 2^32 - 1", chunk_frame({}, "", 0xFFFFFFFFu), "truncated frame"},
      {"another kind", encode_frame(FrameKind::History, "")->bytes, "expected frame kind Chunk, found 3"},
      {"sixteen bytes", std::string(16, 'x'), "truncated frame"},
  };
  for (const Case& c : cases) {
    auto chunk = decode_chunk(c.frame);
    ASSERT_FALSE(chunk) << c.what;
    EXPECT_EQ(chunk.error().to_string(), c.error) << c.what;
  }
  auto frame = encode_chunk(std::vector<Record>{record(1)});
  // Flipping one bit guarantees a checksum other than the right one.
  auto wrong_sum = decode_chunk(frame->bytes, frame->checksum ^ 1);
  ASSERT_FALSE(wrong_sum);
  EXPECT_TRUE(wrong_sum.error().get_if<FrameError::ChecksumMismatch>());
}

// The section holds the same 69-byte record twice, each with its line feed, 140 bytes in all. The
// second entry may start at 70 and run 70 bytes to the end; 71 is one too many. Offset 10 with
// length 0xFFFFFFFF would end at 9 in 32-bit arithmetic and seem to fit, so the sum has to be
// taken wider.
TEST(Chunk, ABadEntrySpoilsOnlyItsOwnRecord) {
  const std::string good = json_of(record(1));
  const std::string section = good + "\n" + good + "\n";
  const auto size = static_cast<std::uint32_t>(section.size());
  const auto len = static_cast<std::uint32_t>(good.size());
  struct Case {
    const char* what;
    ChunkEntry entry;
    const char* error;  ///< nullptr: reads
  } cases[] = {
      {"the line feed inside the range", {2, 0, len + 1}, nullptr},
      {"a range ending at the section's end", {2, len + 1, size - len - 1}, nullptr},
      {"one byte past the section", {2, len + 1, size - len}, "truncated frame"},
      {"a range that wraps in 32 bits", {2, 10, 0xFFFFFFFFu}, "truncated frame"},
      {"an offset past the section", {2, size + 1, 0}, "truncated frame"},
      {"another record behind it", {2, 0, size - 1},
       "json: trailing characters at line 2 column 1"},
      {"half a record", {2, 0, len - 1}, "json: EOF while parsing an object at line 1 column 68"},
  };
  for (const Case& c : cases) {
    auto chunk = decode_chunk(chunk_frame({{1, 0, len}, c.entry}, section));
    ASSERT_TRUE(chunk) << c.what;
    // The first entry is sound in all cases and must read whatever the second one holds.
    EXPECT_TRUE(decode_chunk_record(*chunk, 0)) << c.what;
    auto second = decode_chunk_record(*chunk, 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(second) << c.what << ": " << second.error().to_string();
      // The entry says id 2 but the JSON says 1, and the record read has id 1: it comes from the
      // JSON, and the mismatch is not an error.
      EXPECT_EQ(*second, record(1)) << c.what;
    } else {
      ASSERT_FALSE(second) << c.what;
      EXPECT_EQ(second.error().to_string(), c.error) << c.what;
      // Reading the whole chunk gives no partial result; it fails with the bad record's own error.
      auto all = decode_chunk_records(*chunk);
      ASSERT_FALSE(all) << c.what;
      EXPECT_EQ(all.error().to_string(), c.error) << c.what;
    }
  }

  auto chunk = decode_chunk(chunk_frame({{1, 0, len}}, section));
  ASSERT_TRUE(chunk);
  // Index 1 in a table of one entry is answered with an error, not a read past the table.
  auto past = decode_chunk_record(*chunk, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "truncated frame");
}

// The bound is exclusive and need not be an id in the chunk: after 3 and after 4 both give 5 and
// 9. The largest 64-bit value gives an empty list, so the search must not add one to it.
TEST(Chunk, ReadsTheRecordsAfterAnId) {
  const std::vector<Record> records{record(3), record(5), record(9)};
  auto chunk = decode_chunk(encode_chunk(records)->bytes);
  ASSERT_TRUE(chunk);
  struct Case {
    std::uint64_t after;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {0, {3, 5, 9}}, {3, {5, 9}}, {4, {5, 9}}, {5, {9}}, {9, {}}, {~std::uint64_t{0}, {}},
  };
  for (const Case& c : cases) {
    auto after = decode_chunk_records_after(*chunk, c.after);
    ASSERT_TRUE(after) << c.after;
    std::vector<std::uint64_t> ids;
    for (const Record& r : *after) ids.push_back(r.record_id);
    EXPECT_EQ(ids, c.ids) << c.after;
  }
}

}  // namespace
}  // namespace tabrix::core
