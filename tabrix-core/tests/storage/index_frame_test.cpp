/*
 * Checks how one filter's postings (a key with its label and record ids) go into a framed payload
 * and come back out. Small helpers build payloads byte by byte, so that malformed ones can be put
 * in front of the readers too. There are two ways in, the full decoder and the reader for lookups,
 * and they have to agree: the decoded state is the reference for what a lookup finds, and both
 * refuse a bad frame with the same message. The last tests turn to the text reader's cursor and to
 * the entry that tells how a record moves between posting keys.
 */
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-testing/bytes_test_support.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tabrix::core {
namespace {

using test::put_le;

// A text is stored as a 4-byte length and then its bytes, with no terminator: "key" takes 4 + 3 =
// 7 bytes.
void put_text(std::string& out, std::string_view text) {
  put_le(out, text.size(), 4);
  out += text;
}

// The payload is framed as it stands, sound or broken, so a refusal in the tests comes from
// reading the payload and not from the frame around it.
std::string binary_frame(std::string_view payload) { return encode_frame(FrameKind::IndexBinary, payload)->bytes; }

// A payload with one posting, written by hand.
std::string one_posting(std::string_view key, std::string_view ids) {
  // The fixed part is 20 bytes: filter id 2, field id 7, a count of 0 field ids and an 8-byte
  // count of 1 posting. The ids follow their own 8-byte length and go in unchecked, so a caller
  // can pass bytes that are no valid set.
  std::string p;
  put_le(p, 2, 4);
  put_le(p, 7, 4);
  put_le(p, 0, 4);
  put_le(p, 1, 8);
  put_text(p, key);
  put_text(p, "label");
  put_le(p, ids.size(), 8);
  p += ids;
  return p;
}

// Eight zero bytes are the stored form of an empty set. Eight is also the least length the set
// reader takes; seven are refused below.
const std::string kNoIds(8, '\0');

TEST(IndexFrame, AnEmptyStateIsTwentyBytes) {
  auto frame = encode_index_frame(IndexState{2, 7, {}, {}});
  ASSERT_TRUE(frame);
  // Three 4-byte numbers and one 8-byte count make 3 * 4 + 8 = 20 bytes. The empty lists still
  // write their zero counts.
  std::string expected;
  put_le(expected, 2, 4);
  put_le(expected, 7, 4);
  put_le(expected, 0, 4);
  put_le(expected, 0, 8);
  EXPECT_EQ(*decode_frame(FrameKind::IndexBinary, frame->bytes), expected);
  EXPECT_EQ(expected.size(), 20u);
}

TEST(IndexFrame, ReadsBackWhatItWrites) {
  IndexState state{4, 5, {5, 6}, {}};
  // The literal is split after \x1F because a hex escape takes in every hex digit that follows it:
  // "\x1F2" would be one escape, too large for a char. The id 3 << 32 does not fit in 32 bits, so
  // it shows that ids keep their full width.
  state.postings["B\x1F" "2"] = {"B 2", {1, 2, std::uint64_t{3} << 32}};
  state.postings["a\x1F" "1"] = {"a 1", {7}};
  // A posting with an empty label and no ids is still a posting and must come back.
  state.postings["\xC3\xA9t\xC3\xA9"] = {"", {}};
  auto frame = encode_index_frame(state);
  ASSERT_TRUE(frame);
  // The checksum is handed over here; the tests that leave it out show that a frame can be read
  // without one.
  auto back = decode_index_frame(frame->bytes, frame->checksum);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, state);
}

TEST(IndexFrame, ReadsTheJsonKind) {
  // The document names no list of field ids, which reads as an empty list. The numbers under "ids"
  // are the bytes of a serialized set, not record ids; they read back as the single id 9.
  const std::string json =
      R"({"filterId":2,"fieldId":7,"postings":{"x":{"label":"X","ids":[1,0,0,0,0,0,0,0,0,0,0,0,58,48,0,0,1,0,0,0,0,0,0,0,16,0,0,0,9,0]}}})";
  auto state = decode_index_frame(encode_frame(FrameKind::Index, json + "\n \r\t")->bytes);
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(*state, (IndexState{2, 7, {}, {{"x", {"X", {9}}}}}));

  // Whitespace may follow the document, anything else may not. The document has 128 characters,
  // the added space is column 129 and the x is column 130, the one reported.
  auto trailing = decode_index_frame(encode_frame(FrameKind::Index, json + " x")->bytes);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "json: trailing characters at line 1 column 130");
}

TEST(IndexFrame, ALaterPostingOfTheSameKeyWins) {
  std::string p;
  put_le(p, 2, 4);
  put_le(p, 7, 4);
  put_le(p, 0, 4);
  put_le(p, 2, 8);
  // The payload is well formed, with a count of 2 and two whole postings, so a repeated key is no
  // error: the second posting replaces the first.
  for (const char* label : {"first", "second"}) {
    put_text(p, "k");
    put_text(p, label);
    put_le(p, 8, 8);
    p += kNoIds;
  }
  auto state = decode_index_frame(binary_frame(p));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->postings.at("k").label, "second");
}

TEST(IndexFrame, RefusesBadPayloads) {
  // Each huge_ payload states a count or length far beyond the bytes that follow it. The answer
  // must be an ordinary "truncated frame", so a reader has to hold such a number against the bytes
  // left before it reserves memory or moves on by it.
  std::string huge_fields;
  put_le(huge_fields, 2, 4);
  put_le(huge_fields, 7, 4);
  put_le(huge_fields, 0xFFFFFFFFu, 4);
  std::string huge_postings;
  put_le(huge_postings, 2, 4);
  put_le(huge_postings, 7, 4);
  put_le(huge_postings, 0, 4);
  put_le(huge_postings, ~std::uint64_t{0}, 8);
  // The first 12 bytes are the three leading numbers. The posting count is dropped and written
  // again as 1, so that reading gets as far as the key's length.
  std::string huge_text = huge_postings.substr(0, 12);
  put_le(huge_text, 1, 8);
  put_le(huge_text, 0xFFFFFFFFu, 4);
  huge_text += std::string(16, 'k');
  std::string huge_ids = one_posting("k", kNoIds);
  // The payload ends with the 8-byte ids length and the 8 bytes of ids, so the length starts 16
  // bytes from the end. It becomes 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit number, to which
  // no position can be added without leaving the signed range.
  huge_ids.replace(huge_ids.size() - 16, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8));

  // The UTF-8 messages count from the start of the key. In "ab\xFF" two bytes are good, so the
  // fault is at index 2. In "a\xF0\x90x" the lead byte and one continuation fit before x breaks
  // the sequence, hence 2 bytes from index 1, while "a\xE2\x82" merely ends too early and is
  // called incomplete. The sixteen equal bytes are reported as truncated although their magic is
  // wrong too, so the length is checked first.
  struct Case {
    const char* what;
    std::string frame;
    const char* error;
  } cases[] = {
      {"a chunk frame", encode_frame(FrameKind::Chunk, "")->bytes, "expected frame kind IndexBinary, found 1"},
      {"a frame of no kind", encode_frame(static_cast<FrameKind>(9), "")->bytes,
       "expected frame kind IndexBinary, found 9"},
      {"sixteen bytes", std::string(16, '\x04'), "truncated frame"},
      {"another magic", "TBX2" + encode_frame(FrameKind::Index, "{}")->bytes.substr(4), "not a Tabrix frame"},
      {"five trailing bytes", binary_frame(one_posting("k", kNoIds) + "12345"), "index: 5 trailing bytes"},
      {"a key with the byte FF", binary_frame(one_posting("ab\xFF", kNoIds)),
       "index: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a key with a broken sequence", binary_frame(one_posting("a\xF0\x90x", kNoIds)),
       "index: invalid utf-8 sequence of 2 bytes from index 1"},
      {"a key ending inside a sequence", binary_frame(one_posting("a\xE2\x82", kNoIds)),
       "index: incomplete utf-8 byte sequence from index 1"},
      {"an encoded surrogate", binary_frame(one_posting("\xED\xA0\x80", kNoIds)),
       "index: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ids the set reader refuses", binary_frame(one_posting("k", std::string(7, '\0'))),
       "zstd: a record-id set needs at least 8 bytes"},
      {"ids with a bad cookie", binary_frame(one_posting("k", std::string("\1\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 20))),
       "zstd: unknown cookie value 1"},
      {"four billion field ids", binary_frame(huge_fields), "truncated frame"},
      {"a posting count beyond the bytes", binary_frame(huge_postings), "truncated frame"},
      {"a text longer than the payload", binary_frame(huge_text), "truncated frame"},
      {"ids longer than the payload", binary_frame(huge_ids), "truncated frame"},
  };
  for (const Case& c : cases) {
    auto state = decode_index_frame(c.frame);
    ASSERT_FALSE(state) << c.what;
    EXPECT_EQ(state.error().to_string(), c.error) << c.what;
    // Read for lookups, the same frame is refused alike, although no posting's ids are read.
    auto postings = IndexFilePostings::read(c.frame);
    ASSERT_FALSE(postings) << c.what;
    EXPECT_EQ(postings.error().to_string(), c.error) << c.what;
  }

  // Every cut of a sound payload is refused, never read past.
  const std::string sound = one_posting("key", RecordIdSet{1, 2, 3}.serialize());
  // The shortened payload is framed anew each time, so the frame is whole and the payload's own
  // lengths must give the cut away. The loop stops before the full size, which would be accepted.
  for (std::size_t cut = 0; cut < sound.size(); ++cut) {
    auto state = decode_index_frame(binary_frame(sound.substr(0, cut)));
    EXPECT_FALSE(state) << cut;
    EXPECT_FALSE(IndexFilePostings::read(binary_frame(sound.substr(0, cut)))) << cut;
  }
}

// A payload of postings written by hand in the order given, each key with its label and ids.
std::string postings_payload(const std::vector<std::pair<std::string, RecordIdSet>>& postings) {
  // Here the list of field ids is not empty: a count of 1 and then the id 8, so the posting count
  // starts at byte 16 instead of 12.
  std::string p;
  put_le(p, 3, 4);
  put_le(p, 8, 4);
  put_le(p, 1, 4);
  put_le(p, 8, 4);
  put_le(p, postings.size(), 8);
  for (const auto& [key, ids] : postings) {
    put_text(p, key);
    put_text(p, "label of " + key);
    const std::string bytes = ids.serialize();
    put_le(p, bytes.size(), 8);
    p += bytes;
  }
  return p;
}

// What a lookup finds against the decoded state of the same frame: each key of the state at its
// place, and for texts around and between them the first key not below them.
void expect_lookups_as_the_state(const IndexFilePostings& file, const IndexState& state) {
  // The sizes must match before the loop asks the file for postings by place. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(file.size(), state.postings.size());
  EXPECT_EQ(file.head(), (IndexState{state.filter_id, state.field_id, state.field_ids, {}}));
  // The state hands out its postings in key order, so a plain counter gives the place each key
  // must have in the file.
  std::size_t at = 0;
  for (const auto& [key, posting] : state.postings) {
    EXPECT_EQ(file.key(at), key);
    EXPECT_EQ(file.label(at), posting.label) << key;
    auto ids = file.ids(at);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_EQ(*ids, posting.ids) << key;
    EXPECT_EQ(file.find(key), at) << key;
    EXPECT_EQ(file.lower_bound(key), at) << key;
    ++at;
  }
  std::vector<std::string> probes = {"", "\x01", "\xF4\x8F\xBF\xBF", "zz", "a", "B"};
  for (const auto& [key, posting] : state.postings) {
    // A key with a zero byte added is the smallest text above that key, so its lower bound must be
    // the next place. The first half of a key is a prefix and sorts at or before it; for a key of
    // one byte it is the empty text.
    probes.push_back(key + '\0');
    probes.push_back(key.substr(0, key.size() / 2));
  }
  for (const std::string& probe : probes) {
    const auto want = state.postings.lower_bound(probe);
    // When no key is at or above the probe, the place equals the number of postings.
    const auto place = static_cast<std::size_t>(std::distance(state.postings.begin(), want));
    EXPECT_EQ(file.lower_bound(probe), place) << probe;
    // The test against end() comes first, so the iterator is read only when it points at a
    // posting.
    EXPECT_EQ(file.find(probe), want != state.postings.end() && want->first == probe ? std::optional(place) : std::nullopt)
        << probe;
  }
  auto whole = file.state();
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, state);
}

TEST(IndexFilePostings, FindsWhatTheDecodedStateHoldsAndReadsOnlyTheIdsAskedFor) {
  IndexState state{4, 5, {5, 6}, {}};
  state.postings["B\x1F" "2"] = {"B 2", {1, 2, std::uint64_t{3} << 32}};
  state.postings["a\x1F" "1"] = {"a 1", {7}};
  state.postings["\xC3\xA9t\xC3\xA9"] = {"", {}};
  state.postings["a"] = {"A", {}};
  RecordIdSet many;
  // These are the even ids from 10 to 8998, 4495 in all, a much larger set than the others here.
  for (std::uint64_t id = 10; id < 9'000; id += 2) many.insert(id);
  state.postings["m"] = {"M", many};
  auto frame = encode_index_frame(state);
  ASSERT_TRUE(frame);
  auto file = IndexFilePostings::read(frame->bytes, frame->checksum);
  ASSERT_TRUE(file) << file.error().to_string();
  expect_lookups_as_the_state(*file, state);
  // A loose upper limit: it catches memory use out of proportion to the frame, not small changes
  // in the layout.
  EXPECT_LT(file->held_bytes(), frame->bytes.size() * 64);

  auto from_state = IndexFilePostings::of_state(state);
  ASSERT_TRUE(from_state);
  expect_lookups_as_the_state(*from_state, state);

  RecordIdSet into{7, 8};
  // The ids are added to those already in the set: 7 and 8 stay, and 1, 2 and 3 << 32 join them.
  ASSERT_TRUE(file->add_ids(*file->find("B\x1F" "2"), into));
  EXPECT_EQ(into, (RecordIdSet{1, 2, 7, 8, std::uint64_t{3} << 32}));

  // A checksum that is not the file's refuses it, as the decoder does.
  EXPECT_FALSE(IndexFilePostings::read(frame->bytes, frame->checksum + 1));
  expect_lookups_as_the_state(IndexFilePostings{}, IndexState{});
}

TEST(IndexFilePostings, PutsPostingsInKeyOrderAndKeepsTheLaterOfAKeyGivenTwice) {
  // Seven postings shrink to four places: a at 0, b at 1, k at 2 and z at 3. The key k is given
  // three times and keeps {7}; b is given twice and keeps {6}.
  const std::string payload = postings_payload(
      {{"k", {1}}, {"b", {2}}, {"k", {3, 4}}, {"a", {5}}, {"b", {6}}, {"z", {}}, {"k", {7}}});
  auto file = IndexFilePostings::read(binary_frame(payload));
  ASSERT_TRUE(file) << file.error().to_string();
  auto state = decode_index_frame(binary_frame(payload));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->postings.at("k").ids, RecordIdSet{7});
  EXPECT_EQ(state->postings.at("b").ids, RecordIdSet{6});
  expect_lookups_as_the_state(*file, *state);
}

TEST(IndexFilePostings, ReadsTheJsonKind) {
  // The document gives y before x, yet x must be at place 0.
  const std::string json =
      R"({"filterId":2,"fieldId":7,"postings":{"y":{"label":"Y","ids":[0,0,0,0,0,0,0,0]},"x":{"label":"X","ids":[1,0,0,0,0,0,0,0,0,0,0,0,58,48,0,0,1,0,0,0,0,0,0,0,16,0,0,0,9,0]}}})";
  auto file = IndexFilePostings::read(encode_frame(FrameKind::Index, json)->bytes);
  ASSERT_TRUE(file) << file.error().to_string();
  expect_lookups_as_the_state(*file, IndexState{2, 7, {}, {{"x", {"X", {9}}}, {"y", {"Y", {}}}}});
}

TEST(FrameText, LeavesTheCursorWhereItWasWhenTheTextIsCut) {
  std::string payload;
  // The length promises 10 bytes and only 5 follow. Afterwards 4 + 5 = 9 bytes must remain: the
  // length that was already read is given back as well.
  put_le(payload, 10, 4);
  payload += "short";
  FrameCursor cursor(payload);
  auto text = read_frame_text(cursor);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "truncated frame");
  EXPECT_EQ(cursor.remaining(), payload.size());
}

FilterDef one_field(FieldType type) { return FilterDef{3, 1, type, type == FieldType::Text, {}, {}}; }

// The list must not be empty, since its first entry supplies the field id and type. Those are read
// before the list is moved from, because a braced initializer is evaluated from left to right.
FilterDef combination(std::vector<FilterField> fields) {
  return FilterDef{3, fields.front().field_id, fields.front().value_type, false, std::move(fields), {}};
}

Record version(FieldValues fields) { return Record{9, 1, std::move(fields), {}, false, std::nullopt}; }

// An entry arises only when the key text differs between the two versions. A text filter trims, so
// "  North " and "North" share a key and give no entry; the number filter keeps both texts as they
// are and sees a change. A missing version has no key at all, while a version without the value
// has the empty key. Only a combination of more than one field carries the filter id, here 3.
TEST(IndexDeltaEntry, FollowsTheKeyOfEachVersion) {
  const Record north = version({{1, "  North "}, {2, 7}});
  const Record north_again = version({{1, "North"}, {2, 8}});
  const Record south = version({{1, "South"}, {2, 7.5}});
  const Record empty = version({});
  const Record zoned = version({{1, "2024-03-01T10:00:00+02:00"}});
  const FilterDef region_and_amount =
      combination({{1, FieldType::Text, true}, {2, FieldType::Number, false}});
  const FilterDef single_entry = combination({{1, FieldType::Text, true}});

  struct Case {
    const char* what;
    const Record* previous;
    const Record* next;
    FilterDef filter;
    std::optional<IndexDeltaEntry> expected;
  } cases[] = {
      {"an insert has no old key", nullptr, &north, one_field(FieldType::Text),
       IndexDeltaEntry{1, std::nullopt, 9, std::nullopt, "North", "  North "}},
      {"a removal has no new key and no label", &north, nullptr, one_field(FieldType::Text),
       IndexDeltaEntry{1, std::nullopt, 9, "North", std::nullopt, ""}},
      {"a change of key", &north, &south, one_field(FieldType::Text),
       IndexDeltaEntry{1, std::nullopt, 9, "North", "South", "South"}},
      {"the same key text, whatever the label", &north, &north_again, one_field(FieldType::Text), std::nullopt},
      {"the same value kept as it is in a number filter", &north, &north_again, one_field(FieldType::Number),
       IndexDeltaEntry{1, std::nullopt, 9, "  North ", "North", "North"}},
      {"a date filter brings zoned texts to UTC", nullptr, &zoned, one_field(FieldType::Date),
       IndexDeltaEntry{1, std::nullopt, 9, std::nullopt, "2024-03-01T08:00:00Z", "2024-03-01T10:00:00+02:00"}},
      {"no value in either version", &empty, &empty, one_field(FieldType::Text), std::nullopt},
      {"a value appearing", &empty, &north, one_field(FieldType::Text),
       IndexDeltaEntry{1, std::nullopt, 9, "", "North", "  North "}},
      {"no version at all", nullptr, nullptr, one_field(FieldType::Text), std::nullopt},
      {"a combination carries its filter", &north, &south, region_and_amount,
       IndexDeltaEntry{1, 3, 9, "North\x1F" "7", "South\x1F" "7.5", "South\x1F" "7.5"}},
      {"a combination whose parts keep their text", &north, &north_again, region_and_amount,
       IndexDeltaEntry{1, 3, 9, "North\x1F" "7", "North\x1F" "8", "North\x1F" "8"}},
      {"a one-entry list carries no filter", nullptr, &north, single_entry,
       IndexDeltaEntry{1, std::nullopt, 9, std::nullopt, "North", "  North "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_delta_entry(c.previous, c.next, 9, c.filter), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::core
