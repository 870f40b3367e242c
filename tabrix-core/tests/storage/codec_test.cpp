/*
 * Checks the codec that puts a zstd-compressed payload behind a 17-byte header, and the
 * one-element-per-line JSON that goes through such frames. A test either takes a frame from
 * encode_frame and patches it, or builds one around chosen content, then gives it to decode_frame
 * and compares the payload or the exact error text. Expected checksums and content come from zlib
 * and zstd called directly, so a mistake shared by encoder and decoder still shows. The stored
 * checksum covers the content alone: a patched header field gets past it, a patched content byte
 * does not.
 */
#include "tabrix-core/storage/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

namespace tabrix::core {
namespace {

namespace layout = frame_layout;

// zlib takes the length as a 32-bit uInt, so the cast holds only for inputs below 4 GiB; the
// largest one here is 4 MiB before compression.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Little-endian: the byte at offset is the lowest. The bytes 02 01 read with size 2 give 0x02 |
// 0x01 << 8 = 258. size may be at most 8, or the shift would reach the width of the result.
std::uint64_t read_le(std::string_view bytes, std::size_t offset, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the
    // higher bits, and widening before the shift keeps shifts of 32 and more defined.
    v |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  return v;
}

// Overwrites in place and never grows the string, so bytes must already reach offset + size.
// Callers resize or append first.
void write_le(std::string& bytes, std::size_t offset, std::size_t size, std::uint64_t v) {
  for (std::size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<char>(v >> (8 * i));
}

// A frame around arbitrary content, with a checksum that matches it unless one is forced: lets a
// test reach the decompressor with content the encoder would never write.
std::string frame_around(FrameKind kind, std::string_view content, std::uint64_t declared,
                         std::optional<std::uint32_t> stored = std::nullopt) {
  std::string bytes(layout::kMagic);
  bytes.push_back(static_cast<char>(kind));
  // Zero-fills the checksum and length fields, which gives the two write_le calls below existing
  // bytes to overwrite.
  bytes.resize(layout::kHeaderSize);
  write_le(bytes, layout::kChecksumOffset, 4, stored.value_or(crc_of(content)));
  write_le(bytes, layout::kLengthOffset, 8, declared);
  bytes.append(content);
  return bytes;
}

// Compresses independently of the encoder under test. With with_content_size false the zstd header
// leaves out the payload size, so a decoder can learn it only by decompressing.
std::string zstd_compress(std::string_view payload, bool with_content_size = true) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0);
  // ZSTD_compressBound is the worst case for this input size, so the single call below cannot run
  // out of room; the resize afterwards cuts the string to what was written.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  const std::size_t n =
      ZSTD_compress2(cctx.get(), out.data(), out.size(), payload.data(), payload.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Text that compresses about as well as stored rows do: varied but far from random.
std::string row_like_text(std::size_t size) {
  static constexpr std::array<std::string_view, 6> kRegions = {"EMEA",  "APAC",    "North America",
                                                               "LATAM", "Nordics", "DACH"};
  std::string out;
  // A fixed seed and wrapping unsigned arithmetic give the same text on each run and in each call,
  // so two calls with one size compare equal.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::uint64_t id = 1; out.size() < size; ++id) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // In a fmt string doubled braces stand for literal ones. The version is the top four bits of
    // the state, so it ranges from 0 to 15.
    out += fmt::format(R"({{"recordId":{},"version":{},"fields":{{"0":"{}","1":{}.{}}}}})", id,
                       state >> 60, kRegions[(state >> 32) % kRegions.size()],
                       (state >> 8) % 100000, (state >> 40) % 100);
    out += '\n';
  }
  // The loop stops at the first row that reaches the size, so this usually cuts the last row in
  // the middle. The text has the exact length but is not made of whole rows.
  out.resize(size);
  return out;
}

// substr throws for a frame shorter than the header, so this is for frames known to be complete.
std::string content_of(std::string_view frame) {
  return std::string(frame.substr(layout::kHeaderSize));
}

const std::string kPayload = row_like_text(2000);

// The encoder's own output, as a starting point for tests that then damage it. EXPECT is used
// since ASSERT needs a function that returns void.
EncodedFrame sound_frame(FrameKind kind, std::string_view payload = kPayload) {
  auto frame = encode_frame(kind, payload);
  EXPECT_TRUE(frame.has_value());
  return *std::move(frame);
}

// Runs each payload under each kind. Offsets 4, 5, 9 and 17 are written as plain numbers instead
// of the layout constants, so moving a field in the layout fails here even if encoder and decoder
// move together.
TEST(FrameCodec, RoundTripWritesTheHeaderAndReadsThePayloadBack) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"every byte value", all_bytes},
      {"rows over several zstd blocks", row_like_text(1 << 20)},
      // Compresses far beyond any ratio the decoder believes up front, so its output room must
      // grow many times.
      {"4 MiB of zeros", std::string(4 << 20, '\0')},
  };
  const FrameKind kinds[] = {FrameKind::Chunk, FrameKind::Delta,      FrameKind::History,
                             FrameKind::Index, FrameKind::IndexDelta, FrameKind::IndexBinary};
  for (const auto& c : cases) {
    for (FrameKind kind : kinds) {
      SCOPED_TRACE(fmt::format("{} as {}", c.name, frame_kind_name(kind)));
      const EncodedFrame frame = sound_frame(kind, c.payload);
      const std::string_view bytes = frame.bytes;
      // Strictly greater, since even an empty payload leaves a zstd frame behind the header. It
      // also guards the fixed offsets read below.
      ASSERT_GT(bytes.size(), layout::kHeaderSize);
      EXPECT_EQ(bytes.substr(0, 4), "TBX1");
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[4]), static_cast<std::uint8_t>(kind));
      EXPECT_EQ(frame.checksum, crc_of(bytes.substr(17)));
      EXPECT_EQ(read_le(bytes, 5, 4), frame.checksum);
      EXPECT_EQ(read_le(bytes, 9, 8), c.payload.size());

      const auto decoded = decode_frame(kind, bytes, frame.checksum);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
      // Comparing inside EXPECT_TRUE keeps a failure from printing payloads of up to 4 MiB.
      EXPECT_TRUE(*decoded == c.payload);
      // Without a recorded checksum the one in the header has to do, and the outcome must be the
      // same.
      EXPECT_EQ(decode_frame(kind, bytes), decoded);
    }
  }
}

// Frames are compressed with a context each thread keeps: after a large payload, a small one, and
// on a thread of its own, the content is byte for byte what a fresh one-shot compression at the
// frame level gives.
TEST(FrameCodec, ContentIsTheOneShotCompressionWhateverCameBefore) {
  // The order matters: a small payload follows a large one, an empty one follows 3 MiB of zeros,
  // and the last equals the first, so settings or history left in the context by an earlier call
  // would change some result.
  const std::string payloads[] = {row_like_text(1 << 20), row_like_text(700), std::string(3 << 20, '\0'), "",
                                  row_like_text(200'000), row_like_text(1 << 20)};
  auto check_all = [&payloads] {
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(payload.size());
      std::string expected(ZSTD_compressBound(payload.size()), '\0');
      // The 3 is the compression level the encoder is held to; encoding at another level changes
      // the bytes and fails the comparison.
      expected.resize(ZSTD_compress(expected.data(), expected.size(), payload.data(), payload.size(), 3));
      EXPECT_EQ(content_of(sound_frame(FrameKind::Chunk, payload).bytes), expected);
    }
  };
  check_all();
  // A new thread starts without the context that the first pass has already used. It is joined
  // before payloads, which the lambda holds by reference, goes out of scope.
  std::thread other(check_all);
  other.join();
}

// One failure per row, and rows where several checks fail show which one comes first.
TEST(FrameCodec, CorruptFramesAndTheirErrors) {
  const EncodedFrame chunk = sound_frame(FrameKind::Chunk);
  // Works on a copy, so each row starts from the same undamaged frame, and does not recompute the
  // checksum.
  auto patched = [&](std::function<void(std::string&)> patch, const EncodedFrame& from) {
    std::string bytes = from.bytes;
    patch(bytes);
    return bytes;
  };
  // Content byte 3 is the last byte of the zstd magic. Were the checksum not compared before
  // decompression, these rows would report a zstd error instead of the mismatch.
  auto flip_content_bit = [](std::string& b) { b[layout::kHeaderSize + 3] ^= 0x10; };
  // Returns a patch for the length field alone; the checksum does not cover that field, so it
  // still matches.
  auto declare = [](std::uint64_t n) {
    return [n](std::string& b) { write_le(b, layout::kLengthOffset, 8, n); };
  };
  std::string flipped_content = content_of(chunk.bytes);
  flipped_content[3] ^= 0x10;
  const std::uint32_t flipped_crc = crc_of(flipped_content);

  // 614,400 bytes need at least five zstd blocks of at most 128 KiB, so a length one byte short is
  // passed only in the last of them.
  const std::string big_payload = row_like_text(600 * 1024);
  const EncodedFrame big = sound_frame(FrameKind::Chunk, big_payload);
  const std::string zstd_content = zstd_compress(kPayload);
  // Taking the wording from the linked zstd keeps the expected text right when the library phrases
  // it differently.
  const std::string zstd_prefix_unknown =
      std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_prefix_unknown);
  // A zstd frame whose header claims 2^41 bytes of content but that holds five raw bytes: zstd
  // refuses it at its end, and nothing may have been allocated for the claim by then.
  std::string lying_zstd("\x28\xb5\x2f\xfd\xc0\x00", 6);
  // Makes room for the eight-byte content size that write_le puts at offset 6. The string literals
  // around it are given with explicit lengths because they contain zero bytes, at which a plain
  // conversion would stop.
  lying_zstd.append(8, '\0');
  write_le(lying_zstd, 6, 8, std::uint64_t{1} << 41);
  lying_zstd.append("\x29\x00\x00hello", 8);
  // Two zstd frames one after the other (a run of 16 bytes, then "hello"): 41 bytes of frame that
  // declare 16 and hold 21.
  const std::string two_zstd_frames = zstd_compress(std::string(16, 'a')) + zstd_compress("hello");
  // One block that repeats a byte 127,168 times, without a content size in its zstd header: 27
  // bytes of frame that declare 65,564.
  const std::string long_run("\x28\xb5\x2f\xfd\x00\x38\x03\x86\x0f\x78", 10);
  const std::string exceeds = "zstd: frame content exceeds its declared length";
  const std::string ends_inside = "zstd: compressed content ends inside a zstd frame";

  // The "file says" side is the same for both flipped rows: the header still stores
  // chunk.checksum, and the recorded checksum passed in one of them has that value too.
  const std::string flipped = fmt::format("checksum mismatch: file says {:08x}, content is {:08x}",
                                          chunk.checksum, flipped_crc);
  constexpr FrameKind kChunk = FrameKind::Chunk;
  auto chunk_with = [&](auto patch) { return patched(patch, chunk); };
  // Stores a checksum that matches the content, so these rows get past that check and fail in
  // decompression.
  auto around = [](std::string_view content, std::uint64_t declared) {
    return frame_around(FrameKind::Chunk, content, declared);
  };

  // expected is the kind the reader asks for, not the one in the frame. An empty checksum leaves
  // decode_frame with only the value stored in the header.
  struct Case {
    std::string name;
    std::string frame;
    FrameKind expected;
    std::optional<std::uint32_t> checksum;
    std::string text;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"no bytes",
       "", kChunk, {}, "truncated frame"},
      {"first 16 bytes of a sound frame",
       chunk.bytes.substr(0, 16), kChunk, {}, "truncated frame"},
      {"16 bytes that are not even the magic",
       std::string(16, 'x'), kChunk, {}, "truncated frame"},
      {"a chunk read where a binary index state is expected",
       chunk.bytes, FrameKind::IndexBinary, {}, "expected frame kind IndexBinary, found 1"},
      {"bad magic wins over a kind mismatch",
       chunk_with([](std::string& b) { b[0] = 't'; }), FrameKind::Delta, {}, "not a Tabrix frame"},
      {"kind byte 0 is no kind",
       chunk_with([](std::string& b) { b[4] = 0; }), kChunk, {},
       "expected frame kind Chunk, found 0"},
      {"kind byte 255 is no kind",
       chunk_with([](std::string& b) { b[4] = '\xff'; }), kChunk, {},
       "expected frame kind Chunk, found 255"},
      {"kind mismatch wins over a bad checksum",
       patched(flip_content_bit, sound_frame(FrameKind::History)), kChunk, {},
       "expected frame kind Chunk, found 3"},
      {"one flipped bit of the compressed bytes",
       chunk_with(flip_content_bit), kChunk, {}, flipped},
      {"a flipped bit with the recorded checksum given",
       chunk_with(flip_content_bit), kChunk, chunk.checksum, flipped},
      {"a stored checksum that the content does not have",
       chunk_with([](std::string& b) { write_le(b, layout::kChecksumOffset, 4, 0x00c0ffee); }),
       kChunk, {},
       fmt::format("checksum mismatch: file says 00c0ffee, content is {:08x}", chunk.checksum)},
      {"a sound frame read with a wrong recorded checksum",
       chunk.bytes, kChunk, 0x0000abcd,
       fmt::format("checksum mismatch: file says 0000abcd, content is {:08x}", chunk.checksum)},
      {"checksum mismatch wins over a short declared length",
       chunk_with([&](std::string& b) { flip_content_bit(b); declare(1)(b); }), kChunk, {},
       flipped},
      {"declared length one byte short",
       chunk_with(declare(kPayload.size() - 1)), kChunk, chunk.checksum, exceeds},
      {"declared length 0 for a non-empty payload",
       chunk_with(declare(0)), kChunk, {}, exceeds},
      {"declared length one byte short of a payload of many blocks",
       patched(declare(big_payload.size() - 1), big), kChunk, {}, exceeds},
      {"two zstd frames whose payloads together pass the declared length",
       around(two_zstd_frames, 16), kChunk, {}, exceeds},
      {"a run of one byte twice as long as declared",
       around(long_run, 65'564), kChunk, {}, exceeds},
      {"a zstd frame without its content size, declared one byte short",
       around(zstd_compress(kPayload, false), kPayload.size() - 1), kChunk, {}, exceeds},
      {"content that is not zstd, with a matching checksum",
       around("these bytes are no zstd frame", 100), kChunk, {}, zstd_prefix_unknown},
      {"a sound zstd frame followed by other bytes",
       around(zstd_content + "trailing", kPayload.size()), kChunk, {}, zstd_prefix_unknown},
      {"a zstd frame cut in half, with a matching checksum",
       around(zstd_content.substr(0, zstd_content.size() / 2), kPayload.size()), kChunk, {},
       ends_inside},
      {"a zstd header and a declared length that both claim far more than there is",
       around(lying_zstd, std::uint64_t{1} << 41), kChunk, {},
       std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_corruption_detected)},
      {"a header with no content at all",
       around("", 0), kChunk, {}, ends_inside},
  };
  // clang-format on
  for (std::size_t i = 0; i < 4; ++i) {
    // Flipping the lowest bit turns TBX1 into UBX1, TCX1, TBY1 and TBX0 in turn, so a comparison
    // that skipped one of the four bytes would let a row through.
    cases.push_back({fmt::format("magic byte {} changed", i),
                     chunk_with([i](std::string& b) { b[i] ^= 0x01; }),
                     kChunk,
                     {},
                     "not a Tabrix frame"});
  }

  // Taken together the rows fix the order of the checks: enough bytes for a header, magic, kind,
  // checksum, then decompression and the declared length. Reordering them in the decoder changes
  // which text a doubly damaged frame reports.
  for (const Case& c : cases) {
    const auto decoded = decode_frame(c.expected, c.frame, c.checksum);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().to_string(), c.text) << c.name;
  }
}

// The declared length is not covered by the checksum; one larger than the content only bounds the
// room, so the payload reads as it is, without memory of the declared size (early_refusal_alloc.cpp
// counts what it costs).
TEST(FrameCodec, DeclaredLengthBeyondTheContentReadsThePayload) {
  const EncodedFrame chunk = sound_frame(FrameKind::Chunk);
  const std::string no_size_content = zstd_compress(kPayload, false);
  // For the 2,000-byte payload these are 2,001, 2^40, 2^62 and 2^64 - 1. With the last, adding
  // even one to the declared length would wrap round to zero.
  const std::uint64_t declared_lengths[] = {kPayload.size() + 1, std::uint64_t{1} << 40,
                                            std::uint64_t{1} << 62,
                                            std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t declared : declared_lengths) {
    SCOPED_TRACE(declared);
    std::string bytes = chunk.bytes;
    write_le(bytes, layout::kLengthOffset, 8, declared);
    // The first frame states its true size in the zstd header, the second does not, so there the
    // inflated length is the only size the decoder is told.
    for (const std::string& frame :
         {bytes, frame_around(FrameKind::Chunk, no_size_content, declared)}) {
      const auto decoded = decode_frame(FrameKind::Chunk, frame);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
      EXPECT_EQ(*decoded, kPayload);
    }
  }
}

// Several zstd frames are one payload, held to the declared length as a whole.
TEST(FrameCodec, ZstdFramesOneAfterTheOtherDecodeToTheirPayloadsInOrder) {
  // The payloads add up to 16 + 5 = 21 bytes, the length declared below. The same content declared
  // as 16 is refused among the corrupt frames, so the limit applies to the sum and not to each
  // zstd frame.
  const std::string content = zstd_compress(std::string(16, 'a')) + zstd_compress("hello");
  const auto decoded = decode_frame(FrameKind::Chunk, frame_around(FrameKind::Chunk, content, 21));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, std::string(16, 'a') + "hello");
}

// The 3 MiB size is stated only in the frame's own header here, so decoding must not depend on
// zstd knowing it.
TEST(FrameCodec, ContentWithoutItsSizeInTheZstdHeaderDecodes) {
  const std::string payload = row_like_text(3 << 20);
  const std::string frame =
      frame_around(FrameKind::Delta, zstd_compress(payload, false), payload.size());
  const auto decoded = decode_frame(FrameKind::Delta, frame);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == payload);
}

TEST(FrameCodec, KindMismatchNamesTheExpectedKind) {
  const struct {
    FrameKind kind;
    const char* name;
  } kinds[] = {{FrameKind::Chunk, "Chunk"},           {FrameKind::Delta, "Delta"},
               {FrameKind::History, "History"},       {FrameKind::Index, "Index"},
               {FrameKind::IndexDelta, "IndexDelta"}, {FrameKind::IndexBinary, "IndexBinary"}};
  const EncodedFrame other = sound_frame(FrameKind::Chunk);
  std::string bytes = other.bytes;
  // 7 is the value of none of the six kinds, so one damaged frame serves each of them. The content
  // is untouched and its checksum still matches, which leaves the kind as the only thing wrong.
  bytes[layout::kKindOffset] = 7;
  for (const auto& k : kinds) {
    EXPECT_EQ(frame_kind_name(k.kind), k.name);
    const auto decoded = decode_frame(k.kind, bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), FrameError::kind_mismatch(k.kind, 7));
    EXPECT_EQ(decoded.error().to_string(), fmt::format("expected frame kind {}, found 7", k.name));
  }
}

// Builds the errors directly, without decoding. Checksums are padded to eight hex digits, and a
// JSON error with line and column 0 is printed without a position.
TEST(FrameError, TextsOfErrorsRaisedAboveTheFrame) {
  const struct {
    FrameError error;
    const char* text;
  } cases[] = {
      {FrameError::checksum_mismatch(0x1, 0xabc),
       "checksum mismatch: file says 00000001, content is 00000abc"},
      {FrameError::zstd("bitmap is cut short"), "zstd: bitmap is cut short"},
      {FrameError::json({json::Error::Category::Syntax, "expected ':'", 3, 14, {}}),
       "json: expected ':' at line 3 column 14"},
      {FrameError::json({json::Error::Category::Data, "unknown variant", 0, 0, {}}),
       "json: unknown variant"},
      {FrameError::index("posting lists record 9 twice"), "index: posting lists record 9 twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// Stands in for a typed JSON reader: a line of decimal digits is an element, anything else fails
// with a positioned error.
std::expected<std::uint64_t, json::Error> read_count(std::string_view line) {
  // Digits are gathered from the left: "22" gives 2, then 2 * 10 + 2 = 22. An empty line would
  // count as 0, so the tests rely on decode_json_lines not passing one on.
  std::uint64_t n = 0;
  for (char ch : line) {
    if (ch < '0' || ch > '9') {
      return std::unexpected(
          json::Error{json::Error::Category::Syntax, fmt::format("not a count: '{}'", line), 1, 1, {}});
    }
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

// The last line counts with or without its line feed, and a payload of nothing but line feeds
// gives no elements rather than an error.
TEST(JsonLines, ReadingCutsAtLineFeedsAndSkipsEmptyLines) {
  const struct {
    const char* payload;
    std::vector<std::uint64_t> elements;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"1\n22\n", {1, 22}},
      {"1\n\n22\n", {1, 22}},
      {"\n\n1\n\n\n22\n\n", {1, 22}},
      {"1\n22", {1, 22}},
  };
  for (const auto& c : cases) {
    const auto read = decode_json_lines(c.payload, read_count);
    ASSERT_TRUE(read.has_value()) << c.payload;
    EXPECT_EQ(*read, c.elements) << c.payload;
  }
}

TEST(JsonLines, FirstLineThatDoesNotReadFailsTheWhole) {
  // Records what the reader is handed. It must end with " 2": the space is not trimmed off, and
  // neither "x" nor "3" is read after the failure.
  std::vector<std::string> seen;
  auto reader = [&](std::string_view line) {
    seen.emplace_back(line);
    return read_count(line);
  };
  const auto read = decode_json_lines("1\n 2\nx\n3\n", reader);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "json: not a count: ' 2' at line 1 column 1");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", " 2"}));
}

// Each element ends in a line feed, the last one too, and no elements give no bytes. A line feed
// inside a string is written as an escape, since a raw one would cut the element in two when read
// back.
TEST(JsonLines, WrittenLinesGoThroughAFrameAndReadBack) {
  const std::vector<json::Value> elements = {1, 22, 333};
  const std::string payload = encode_json_lines(elements);
  EXPECT_EQ(payload, "1\n22\n333\n");
  EXPECT_EQ(encode_json_lines({}), "");
  EXPECT_EQ(encode_json_lines(std::vector<json::Value>{json::Object{{"a", "x\ny"}}}),
            "{\"a\":\"x\\ny\"}\n");

  const EncodedFrame frame = sound_frame(FrameKind::IndexDelta, payload);
  const auto decoded = decode_frame(FrameKind::IndexDelta, frame.bytes, frame.checksum);
  ASSERT_TRUE(decoded.has_value());
  const auto read = decode_json_lines(*decoded, read_count);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<std::uint64_t>{1, 22, 333}));
}

// Frames must stay readable by any zstd, not just by this codec.
class ZstdProgram : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, while TearDown still runs and finds no files
  // to remove.
  void SetUp() override {
    if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd program";
  }
  void TearDown() override {
    for (const auto& path : files_) std::filesystem::remove(path);
  }

  std::string temp_file(std::string_view contents) {
    std::string path = (std::filesystem::temp_directory_path() / "codec_test_XXXXXX").string();
    // mkstemp replaces the X characters in the string itself and creates the file, so path holds
    // the real name only from here on. The descriptor is closed because the contents are written
    // through a stream opened by name.
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    close(fd);
    // Recorded before the write, so TearDown removes the file even when writing it fails.
    files_.push_back(path);
    // The stream is a temporary that is flushed and closed at the end of this statement, so a
    // program started afterwards sees the whole contents.
    std::ofstream(path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
  }

  // Returns what the command writes to standard output; a non-zero exit status fails the test.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return out;
    char buf[65536];
    // Appending by count keeps zero bytes, which compressed output contains. Reading to the end
    // before pclose lets the command finish writing instead of failing on a closed pipe.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
  }

 private:
  std::vector<std::string> files_;
};

// What follows the header must be a complete zstd file on its own, so dropping the first 17 bytes
// is all that another tool needs.
TEST_F(ZstdProgram, DecompressesTheContentOfAFrame) {
  const std::string payload = row_like_text(300 * 1024);
  const EncodedFrame frame = sound_frame(FrameKind::History, payload);
  const std::string path = temp_file(content_of(frame.bytes));
  EXPECT_TRUE(run("zstd -d -c -q '" + path + "'") == payload);
}

// The program adds a checksum of its own at the end of the zstd frame, which the encoder's output
// lacks, so decoding must take those extra bytes as part of the frame.
TEST_F(ZstdProgram, ItsOutputWithContentChecksumDecodesInAFrame) {
  const std::string payload = row_like_text(300 * 1024);
  const std::string content = run("zstd -3 -c -q '" + temp_file(payload) + "'");
  const auto decoded =
      decode_frame(FrameKind::Chunk, frame_around(FrameKind::Chunk, content, payload.size()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_TRUE(*decoded == payload);
}

}  // namespace
}  // namespace tabrix::core
