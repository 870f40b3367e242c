/*
 * Checks the coroutines that read counted UTF-16 texts from a message transport and return them as
 * UTF-8 or as an I/O failure. The test writes response packets into the far end of a connected
 * local socket pair, and the reader runs on the transport that wraps the near end. Table cases
 * cover empty, paired, malformed and truncated texts, once in a single packet and once with a
 * packet per byte. A second test streams a text of the longest two-byte count from a writer thread
 * while the reader waits.
 */
#include "tds/stream/text_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace tesmark {
namespace {

namespace asio = boost::asio;
using TextReaderSocket = asio::local::stream_protocol::socket;
using TextReaderBytes = std::vector<std::uint8_t>;
using TextReaderResult = std::expected<std::string, IoFailure>;

// A transport whose far end the test writes response packets into.
struct TextReaderPair {
  // Declared first because both sockets are built on it and must be destroyed before it.
  asio::io_context io;
  TextReaderSocket far{io};
  std::optional<MessageTransport<TextReaderSocket>> near;

  TextReaderPair() {
    TextReaderSocket ours(io);
    asio::local::connect_pair(ours, far);
    near.emplace(std::move(ours));
  }

  // Each payload slice as one packet; the last ends the message.
  void answer(const TextReaderBytes& payload, std::size_t slice) {
    for (std::size_t at = 0; at < payload.size(); at += slice) {
      const std::size_t n = std::min(slice, payload.size() - at);
      // The length field counts the 8 header bytes and its high byte is fixed at 0, so a slice may
      // hold at most 247 bytes; 200 gives 208.
      TextReaderBytes p{0x04, static_cast<std::uint8_t>(at + n == payload.size() ? 1 : 0), 0,
                        static_cast<std::uint8_t>(n + 8), 0, 0, 1, 0};
      p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
      asio::write(far, asio::buffer(p));
    }
  }

  // Reads texts until one fails or `count` are read.
  std::vector<TextReaderResult> read(bool us, int count) {
    std::vector<TextReaderResult> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            std::expected<std::string, IoFailure> text;
            if (us) {
              text = co_await read_us_varchar(*near);
            } else {
              text = co_await read_b_varchar(*near);
            }
            const bool failed = !text.has_value();
            out.push_back(std::move(text));
            // Stopping here makes the failure the last entry, so the caller's size check also
            // shows at which read it happened.
            if (failed) break;
          }
        },
        asio::detached);
    io.restart();
    io.run();
    return out;
  }
};

struct TextReaderCase {
  const char* name;
  bool us;  ///< US_VARCHAR, else B_VARCHAR
  TextReaderBytes payload;
  int reads;
  std::vector<std::optional<std::string>> texts;  ///< none: the read fails with `failure`
  std::optional<IoErrorKind> failure = {};
};

TEST(StreamTextReaders, ReadCountedUnitsStrictlyWhereverThePacketsBreak) {
  // Counts are in 16-bit units, one byte wide for B_VARCHAR and two little-endian bytes for
  // US_VARCHAR. In "pair" the count 2 covers D83D DE00, which becomes the single character
  // U+1F600.
  const TextReaderCase cases[] = {
      {"empty b", false, {0x00, 0x01, 'x', 0}, 2, {"", "x"}},
      {"empty us", true, {0x00, 0x00, 0x01, 0x00, 'x', 0}, 2, {"", "x"}},
      {"pair", true, {0x02, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, 1, {"\U0001F600"}},
      {"broken pair", true, {0x02, 0x00, 0x3D, 0xD8, 0x41, 0x00}, 1, {std::nullopt}, IoErrorKind::InvalidData},
      {"lone low", false, {0x01, 0x00, 0xDC}, 1, {std::nullopt}, IoErrorKind::InvalidData},
      {"b then us", false, {0x02, 'd', 0, 'b', 0}, 1, {"db"}},
      {"ends in the count", true, {0x05}, 1, {std::nullopt}, IoErrorKind::UnexpectedEof},
      {"ends in a unit", false, {0x02, 'a', 0, 'b'}, 1, {std::nullopt}, IoErrorKind::UnexpectedEof},
  };
  for (const TextReaderCase& c : cases) {
    // One packet for everything, then one byte per packet: the reader resumes mid-count and
    // mid-unit with the same answer.
    for (const std::size_t slice : {c.payload.size(), std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", slices of " << slice);
      TextReaderPair pair;
      pair.answer(c.payload, slice);
      // Closing the far end turns a truncated text into an end of stream; otherwise the reader
      // would wait for bytes that do not come.
      pair.far.close();
      const std::vector<TextReaderResult> got = pair.read(c.us, c.reads);
      ASSERT_EQ(got.size(), c.texts.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (c.texts[i]) {
          ASSERT_TRUE(got[i].has_value()) << got[i].error().message;
          EXPECT_EQ(*got[i], *c.texts[i]);
        } else {
          ASSERT_FALSE(got[i].has_value());
          EXPECT_EQ(got[i].error().kind, *c.failure);
          if (*c.failure == IoErrorKind::InvalidData) {
            EXPECT_EQ(got[i].error().message, "Invalid UTF-16 data.");
          }
        }
      }
    }
  }
}

TEST(StreamTextReaders, TheLongestUsVarcharArrivesAcrossManyPackets) {
  // 65,535 units make a payload of 131,072 bytes, sent below as 656 packets, the last with 72
  // bytes.
  TextReaderBytes payload{0xFF, 0xFF};
  std::string expected;
  for (int i = 0; i < 0xFFFF; ++i) {
    const char16_t unit = i % 3 == 0 ? u'\u00e9' : static_cast<char16_t>('a' + i % 26);
    payload.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(unit >> 8));
    expected += i % 3 == 0 ? "\u00e9" : std::string(1, static_cast<char>('a' + i % 26));
  }
  TextReaderPair pair;
  std::vector<TextReaderResult> got;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        auto text = co_await read_us_varchar(*pair.near);
        got.push_back(std::move(text));
      },
      asio::detached);
  // The far end writes 200-byte packets while the reader waits on them.
  std::thread writer([&] { pair.answer(payload, 200); });
  pair.io.run();
  writer.join();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(*got[0], expected);
  EXPECT_EQ(pair.near->buffered(), 0u);
}

}  // namespace
}  // namespace tesmark
