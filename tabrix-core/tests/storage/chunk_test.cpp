#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using test::put_le;

// A chunk frame around a table and JSON section written by hand, for tables no writer would make.
std::string chunk_frame(const std::vector<ChunkEntry>& entries, std::string_view section,
                        std::optional<std::uint32_t> count = std::nullopt) {
  std::string payload;
  put_le(payload, count.value_or(static_cast<std::uint32_t>(entries.size())), 4);
  for (const ChunkEntry& e : entries) {
    put_le(payload, e.record_id, 8);
    put_le(payload, e.offset, 4);
    put_le(payload, e.length, 4);
  }
  payload += section;
  return encode_frame(FrameKind::Chunk, payload)->bytes;
}

Record record(std::uint64_t id, CellValue value = "v") {
  return Record{id, 1, {{1, std::move(value)}}, {{1, 1}}, false, std::nullopt};
}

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
  EXPECT_TRUE(encode_chunk(repeated));
}

TEST(Chunk, RefusesABadFrameOrTable) {
  std::string short_table;
  put_le(short_table, 2, 4);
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
  auto wrong_sum = decode_chunk(frame->bytes, frame->checksum ^ 1);
  ASSERT_FALSE(wrong_sum);
  EXPECT_TRUE(wrong_sum.error().get_if<FrameError::ChecksumMismatch>());
}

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
    EXPECT_TRUE(decode_chunk_record(*chunk, 0)) << c.what;
    auto second = decode_chunk_record(*chunk, 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(second) << c.what << ": " << second.error().to_string();
      EXPECT_EQ(*second, record(1)) << c.what;
    } else {
      ASSERT_FALSE(second) << c.what;
      EXPECT_EQ(second.error().to_string(), c.error) << c.what;
      auto all = decode_chunk_records(*chunk);
      ASSERT_FALSE(all) << c.what;
      EXPECT_EQ(all.error().to_string(), c.error) << c.what;
    }
  }

  auto chunk = decode_chunk(chunk_frame({{1, 0, len}}, section));
  ASSERT_TRUE(chunk);
  auto past = decode_chunk_record(*chunk, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "truncated frame");
}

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
