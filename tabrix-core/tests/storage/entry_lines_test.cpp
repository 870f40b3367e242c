/*
 * Checks how lists of log entries travel: they are encoded as one JSON object per line inside a
 * checksummed frame, the frame is decoded to its payload, and the payload is read back into equal
 * entries. Decoding needs the frame kind and checksum to match before it yields a payload, and
 * parsing the lines is a separate step after that. The tests also fix which line layouts are
 * accepted and how a bad line is reported.
 */
#include "tabrix-core/storage/entry_lines.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

const DeltaEntry kFirst{"op-1", Record{7, 1, {{1, "North"}}, {{1, 1}}, false, std::nullopt}};
// The value contains a real line feed, which would split the entry in two if it were written raw.
// JSON escaping keeps it on one line.
const DeltaEntry kSecond{"op-2", Record{8, 2, {{1, "line\nbreak"}}, {{1, 2}}, true, "k"}};
constexpr std::string_view kFirstLine =
    R"({"operationId":"op-1","record":{"recordId":7,"version":1,"fields":{"1":"North"},"fieldVersions":{"1":1}}})";
// Inside a raw literal the \n is a backslash and an n, which is the escaped form expected in the
// payload.
constexpr std::string_view kSecondLine =
    R"({"operationId":"op-2","record":{"recordId":8,"version":2,"fields":{"1":"line\nbreak"},"fieldVersions":{"1":2},"deleted":true,"key":"k"}})";

// Uses EXPECT, not ASSERT, because a fatal assertion can only stand in a function returning void.
// On failure it records the error and goes on with an empty payload.
std::string payload_of(const EncodedFrame& frame, FrameKind kind) {
  auto payload = decode_frame(kind, frame.bytes, frame.checksum);
  EXPECT_TRUE(payload) << payload.error().to_string();
  return payload.value_or("");
}

TEST(EntryLines, FramesHoldOneEntryPerLineAndReadBack) {
  const std::vector<DeltaEntry> deltas{kFirst, kSecond};
  const auto frame = encode_entries_frame(FrameKind::Delta, deltas);
  ASSERT_TRUE(frame);
  const std::string payload = payload_of(*frame, FrameKind::Delta);
  EXPECT_EQ(payload, std::string(kFirstLine) + "\n" + std::string(kSecondLine) + "\n");
  EXPECT_EQ(read_entry_lines<DeltaEntry>(payload).value(), deltas);

  // No entries give an empty payload, without even a line feed, and that reads back as an empty
  // list.
  const auto empty = encode_entries_frame(FrameKind::Delta, std::span<const DeltaEntry>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(payload_of(*empty, FrameKind::Delta), "");
  EXPECT_EQ(read_entry_lines<DeltaEntry>("").value(), std::vector<DeltaEntry>{});

  // Unset members of an index entry are written as null, unlike a record's "key", which is left
  // out.
  const std::vector<IndexDeltaEntry> index_deltas{{3, std::nullopt, 9, std::nullopt, "A", "A"}, {3, 4, 9, "A", std::nullopt, ""}};
  const auto index_frame = encode_entries_frame(FrameKind::IndexDelta, index_deltas);
  ASSERT_TRUE(index_frame);
  const std::string index_payload = payload_of(*index_frame, FrameKind::IndexDelta);
  EXPECT_EQ(index_payload,
            "{\"fieldId\":3,\"filterId\":null,\"recordId\":9,\"oldKey\":null,\"newKey\":\"A\",\"label\":\"A\"}\n"
            "{\"fieldId\":3,\"filterId\":4,\"recordId\":9,\"oldKey\":\"A\",\"newKey\":null,\"label\":\"\"}\n");
  EXPECT_EQ(read_entry_lines<IndexDeltaEntry>(index_payload).value(), index_deltas);

  const std::vector<HistoryEntry> history{{kFirst.record, "op-2", *UtcDateTime::from_unix_seconds(1709647629), 3}};
  const auto history_frame = encode_entries_frame(FrameKind::History, history);
  ASSERT_TRUE(history_frame);
  EXPECT_EQ(payload_of(*history_frame, FrameKind::History),
            R"({"record":{"recordId":7,"version":1,"fields":{"1":"North"},"fieldVersions":{"1":1}},)"
            R"("replacedBy":"op-2","at":"2024-03-05T14:07:09Z","who":3})"
            "\n");
  EXPECT_EQ(read_entry_lines<HistoryEntry>(payload_of(*history_frame, FrameKind::History)).value(), history);
}

TEST(EntryLines, BlankLinesAMissingLastLineFeedAndCarriageReturnsReadTheSame) {
  const std::string first(kFirstLine);
  const std::string second(kSecondLine);
  // In turn: extra empty lines, no final line feed, CRLF endings, and spaces or tabs around the
  // entries.
  for (const std::string& payload : {"\n\n" + first + "\n\n\n" + second + "\n\n", first + "\n" + second,
                                     first + "\r\n" + second + "\r\n", " " + first + "\t\n" + second}) {
    auto read = read_entry_lines<DeltaEntry>(payload);
    ASSERT_TRUE(read) << payload << ": " << read.error().to_string();
    EXPECT_EQ(*read, (std::vector<DeltaEntry>{kFirst, kSecond})) << payload;
  }
}

TEST(EntryLines, TheFirstBadLineFailsTheWholeReadWithItsOwnPosition) {
  const std::string first(kFirstLine);
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {first + "\n" + first + first + "\n", "json: trailing characters at line 1 column 106"},
      {first + "\n   \n" + first + "\n", "json: EOF while parsing a value at line 1 column 3"},
      {first + "\n{\"operationId\":\"op-3\"}\nnot json\n", "json: missing field `record` at line 1 column 22"},
      {R"(["op-1"])", "json: invalid length 1, expected struct DeltaEntry with 2 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto read = read_entry_lines<DeltaEntry>(c.payload);
    ASSERT_FALSE(read) << c.payload;
    EXPECT_EQ(read.error().to_string(), c.error) << c.payload;
  }
  // Without the old and new keys the array form is too short even where the filter is null.
  auto short_index = read_entry_lines<IndexDeltaEntry>("[1,null,7]\n");
  ASSERT_FALSE(short_index);
  EXPECT_EQ(short_index.error().to_string(),
            "json: invalid length 3, expected struct IndexDeltaEntry with 6 elements at line 1 column 10");
}

// Each check spoils one argument and keeps the other right, so the error can only come from that
// one. The checksum error carries the requested value first and the actual one second.
TEST(EntryLines, AFrameOfAnotherKindOrChecksumFailsBeforeAnyLineIsRead) {
  const std::vector<DeltaEntry> deltas{kFirst};
  const auto frame = encode_entries_frame(FrameKind::Delta, deltas);
  ASSERT_TRUE(frame);
  EXPECT_EQ(decode_frame(FrameKind::IndexDelta, frame->bytes, frame->checksum).error(),
            FrameError::kind_mismatch(FrameKind::IndexDelta, 2));
  EXPECT_EQ(decode_frame(FrameKind::Delta, frame->bytes, frame->checksum + 1).error(),
            FrameError::checksum_mismatch(frame->checksum + 1, frame->checksum));
}

}  // namespace
}  // namespace tabrix::core
