// Bodies of the tokens that end statements and procedures.

#include "tesmark/tds/codec/tokens/done.hpp"

#include <gtest/gtest.h>

#include "tds/codec/tokens/token_body_cases.hpp"

namespace tesmark {
namespace {

using DoneCase = test::TokenBodyCase<DoneToken>;

TEST(DoneTokenBody, ReadsStatusCommandAndCountOfTheVersionsWidth) {
  // The body carries no length, so the version alone fixes its size: before 7.2 it is 2 bytes of
  // status, 2 of command and 4 of count. A status of 0xFFFF is masked to 0x01B7, which drops
  // 0x0008 among others.
  const std::vector<DoneCase> before72 = {
      {"every status bit keeps only the known ones", {0xFF, 0xFF, 0xC1, 0x00, 0x05, 0x00, 0x00, 0x00},
       DoneToken{0x01B7, 0x00C1, 5}},
      {"a 4-byte count of all ones is widened without sign", {0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
       DoneToken{done_status::kCount, 0, 4294967295ULL}},
      {"cut inside the count", {0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF},
       std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"))},
  };
  test::check_token_bodies<DoneToken>(
      before72, [](std::span<const std::uint8_t> b) { return decode_done(b, 0x71000001); },
      [](PacketReader& r) { return read_done(r, 0x71000001); });

  // From 7.2 on the count takes 8 bytes and the body 12, so 8 bytes, a whole body above, now run
  // into the stream's end.
  const std::vector<DoneCase> from72 = {
      {"an 8-byte count", {0x12, 0x00, 0xFD, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       DoneToken{done_status::kCount | done_status::kError, 0x00FD, 0x0807060504030201ULL}},
      {"8 bytes are not enough from 7.2 on", {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
       std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"))},
  };
  // The first version is the boundary itself, which must already take the wide count.
  for (const std::uint32_t version : {kTdsVersion72, 0x74000004U}) {
    test::check_token_bodies<DoneToken>(
        from72, [version](std::span<const std::uint8_t> b) { return decode_done(b, version); },
        [version](PacketReader& r) { return read_done(r, version); });
  }
}

TEST(DoneTokenBody, NamesTheKeptBits) {
  // 0x01B7 has seven bits set, and the loop asks for the seven named ones; 0x0008 lies outside the
  // mask.
  const DoneToken done{0x01B7, 0, 0};
  for (const std::uint16_t bit : {done_status::kMore, done_status::kError, done_status::kInexact, done_status::kCount,
                                  done_status::kAttention, done_status::kRpcInBatch, done_status::kSrvError}) {
    EXPECT_TRUE(done.has(bit)) << bit;
  }
  EXPECT_FALSE(done.has(0x0008));
}

}  // namespace
}  // namespace tesmark
