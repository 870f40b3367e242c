/*
 * Checks the token stream, which turns the bytes of a server answer into typed tokens and then
 * reports a plain end or one error. The tests build answers from byte helpers and compare the
 * tokens, the closing error and the state left in the connection context with expected values; a
 * shared helper repeats a read at different cuts and in place. Others run the stream over a socket
 * pair, over a reader that moves its bytes after each consume, or under trace capture. The context
 * carries metadata, protocol version and transaction descriptor between answers, so a test that
 * reuses one depends on the order of its reads.
 */
#include "tesmark/tds/stream/token_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <array>

#include "tabrix-testing/trace_capture.hpp"
#include "tds/codec/column_data/var_len.hpp"
#include "tds/stream/token_answer.hpp"

namespace tesmark::test {
namespace {

using Kind = StreamToken::Kind;

// The same five bytes that type_nvarchar writes, so a decoded text column compares equal to the
// expected one.
const Collation kStreamTestCollation = Collation::from_bytes({0x09, 0x04, 0xD0, 0x00, 0x34});

// The default flags match those of token_column. A test that sends a column with flags 0, such as
// "id" below, has to pass 0 here as well or the metadata will not compare equal.
BaseMetaDataColumn stream_test_base(ColumnType ty, std::uint16_t flags = 0x0001) {
  return BaseMetaDataColumn{flags, std::move(ty), {}};
}

// The expected token owns a metadata object of its own, so it can equal a decoded one only if
// tokens compare the columns pointed to and not the pointers.
StreamToken stream_test_meta(std::vector<MetaDataColumn> columns) {
  return StreamToken::make<Kind::ColMetaData>(std::make_shared<const TokenColMetaData>(TokenColMetaData{std::move(columns)}));
}

StreamToken stream_test_row(std::vector<ColumnValue> values) {
  return StreamToken::make<Kind::Row>(TokenRow{std::move(values)});
}

// The command 0xC1 is also the default of token_done. An answer that sends another command needs
// its DoneToken spelled out, as in the TDS 7.1 test.
StreamToken stream_test_done(std::uint16_t status, std::uint64_t rows, Kind kind = Kind::Done) {
  const DoneToken done{status, 0xC1, rows};
  if (kind == Kind::DoneProc) return StreamToken::make<Kind::DoneProc>(done);
  if (kind == Kind::DoneInProc) return StreamToken::make<Kind::DoneInProc>(done);
  return StreamToken::make<Kind::Done>(done);
}

void expect_stream_tokens(const AnswerOutcome& got, const std::vector<StreamToken>& want) {
  // A failed ASSERT leaves only this helper, not the test that called it, so callers still run
  // their later checks. The count is compared first because the loop indexes both lists by the
  // expected size.
  ASSERT_EQ(got.tokens.size(), want.size()) << answer_outcome_text(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.tokens[i], want[i]) << "token " << i << ": " << stream_token_debug_text(got.tokens[i])
                                      << "\nwanted " << stream_token_debug_text(want[i]);
  }
}

// An ERROR token does not stop the stream. It is handed on like the others, and after the last
// token the stream closes with the first error it met. Errors 208 and 50000 give both ERROR
// tokens, the DONE, then the server error 208.
TEST(TokenStreamTest, TheFirstServerErrorEndsTheAnswerOnceAfterAllItsTokens) {
  const TokenError first = token_message_record(208, 16, "Invalid object name 'nope'.");
  const TokenError second = token_message_record(50000, 16, "second", 7);
  struct Case {
    std::string what;
    TokenBytes answer;
    std::vector<StreamToken> tokens;
    std::optional<TdsError> error;
  };
  // The INFO case has class 16 like the errors, so the token type decides and not the class. The
  // return status stays the raw unsigned 0xFFFFFFFE, which is -2 as a signed number.
  const std::vector<Case> cases = {
      {"an error, then its DONE",
       token_bytes_cat({token_message(0xAA, 208, 16, "Invalid object name 'nope'."), token_done(done_status::kError, 0)}),
       {StreamToken::make<Kind::Error>(first), stream_test_done(done_status::kError, 0)},
       TdsError::server(first)},
      {"two errors: both handed on, the first one ends the answer",
       token_bytes_cat({token_message(0xAA, 208, 16, "Invalid object name 'nope'."),
                        token_message(0xAA, 50000, 16, "second", 7), token_done(done_status::kError, 0)}),
       {StreamToken::make<Kind::Error>(first), StreamToken::make<Kind::Error>(second),
        stream_test_done(done_status::kError, 0)},
       TdsError::server(first)},
      {"an INFO of class 16 is no error",
       token_bytes_cat({token_message(0xAB, 5701, 16, "Changed database context"), token_done(0, 0)}),
       {StreamToken::make<Kind::Info>(token_message_record(5701, 16, "Changed database context")),
        stream_test_done(0, 0)},
       std::nullopt},
      {"an empty answer just ends", {}, {}, std::nullopt},
      {"procedure ends and a return status",
       token_bytes_cat({token_return_status(0xFFFFFFFE), token_done(done_status::kCount, 2, 0xFF),
                        token_done(0, 0, 0xFE)}),
       {StreamToken::make<Kind::ReturnStatus>(0xFFFFFFFE), stream_test_done(done_status::kCount, 2, Kind::DoneInProc),
        stream_test_done(0, 0, Kind::DoneProc)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(c.answer, context);
    expect_stream_tokens(got, c.tokens);
    EXPECT_EQ(got.error, c.error) << answer_outcome_text(got);
    EXPECT_TRUE(got.stayed_ended);
  }
}

// An unknown token has no known length and can't be skipped, so the protocol error comes right
// after the tokens already decoded. The message prints the type in lower-case hex without padding:
// 0x00 gives "0" and 0xA3 gives "a3".
TEST(TokenStreamTest, BytesThatAreNoTokenAreRefusedAndTheBytesAfterThemStayUnread) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0x78, "invalid token type 78"}, {0x00, "invalid token type 0"}, {0xA3, "invalid token type a3"},
      {0x05, "invalid token type 5"},  {0x01, "invalid token type 1"}, {0xD4, "invalid token type d4"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    const TokenBytes answer = token_bytes_cat({token_done(0, 0), {type, 0x11, 0x22}});
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer, context);
    expect_stream_tokens(got, {stream_test_done(0, 0)});
    EXPECT_EQ(got.error, TdsError::protocol(text));

    AnswerPieceReader reader(answer, {});
    ConnectionContext fresh;
    run_answer_coroutine(answer_outcome(TokenStream(reader, fresh)));
    // The DONE is 13 bytes and the refused type byte is one more, so 14 of the 16 bytes are taken
    // and 0x11 and 0x22 remain.
    EXPECT_EQ(reader.taken(), answer.size() - 2);
  }
}

// A row does not describe its own columns, so without metadata its length can't be worked out. The
// stream refuses it on the type byte, and the value bytes stay in the reader.
TEST(TokenStreamTest, RowsBeforeAnyMetadataAreRefusedWithoutReadingThem) {
  const std::vector<std::pair<TokenBytes, std::string>> cases = {
      {token_row({{1, 2, 3, 4}}), "ROW token arrived before any COLMETADATA"},
      {token_nbcrow({0}, {{1, 2, 3, 4}}), "NBCROW token arrived before any COLMETADATA"},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer, context);
    EXPECT_TRUE(got.tokens.empty());
    EXPECT_EQ(got.error, TdsError::protocol(text));
    AnswerPieceReader reader(answer, {});
    ConnectionContext fresh;
    run_answer_coroutine(answer_outcome(TokenStream(reader, fresh)));
    EXPECT_EQ(reader.taken(), 1u);
  }
}

TEST(TokenStreamTest, RowsAreReadWithTheColumnsOfTheirMetadata) {
  // The decimal 5, 1, 39 30 00 00 is a length of 5, a positive sign and the little-endian number
  // 0x3039, that is 12345, which scale 2 makes 123.45. The second row sends NULL as FF FF for the
  // text and as length 0 for "big" and "amount", while int4 has no length and reads FFFFFFFF as
  // -1.
  const TokenBytes answer = token_bytes_cat({
      token_colmetadata({token_column(type_int4(), "id", 0), token_column(type_nvarchar(10), "name"),
                         token_column(type_intn(8), "big"), token_column(type_decimal(18, 2), "amount")}),
      token_row({token_bytes_le(5, 4), token_bytes_cat({{4, 0}, token_ascii_units("hi")}),
                 token_bytes_cat({{8}, token_bytes_le(0x0102030405060708, 8)}), {5, 1, 0x39, 0x30, 0, 0}}),
      token_row({token_bytes_le(0xFFFFFFFF, 4), {0xFF, 0xFF}, {0}, {0}}),
      token_done(done_status::kCount, 2),
  });
  const std::vector<MetaDataColumn> columns = {
      {stream_test_base(FixedLenCode::Int4, 0), "id"},
      {stream_test_base(VarLenContext{VarLenCode::NVarchar, 20, kStreamTestCollation}), "name"},
      {stream_test_base(VarLenContext{VarLenCode::Intn, 8, std::nullopt}), "big"},
      {stream_test_base(VarLenSizedPrecision{VarLenCode::Decimaln, 9, 18, 2}), "amount"},
  };
  ConnectionContext context;
  const AnswerOutcome got = read_answer_at_every_cut(answer, context);
  expect_stream_tokens(got, {
                                stream_test_meta(columns),
                                stream_test_row({ColumnValue::of<std::int32_t>(5), ColumnValue::of<std::string>("hi"),
                                                 ColumnValue::of<std::int64_t>(0x0102030405060708),
                                                 ColumnValue::of(Numeric{12345, 2})}),
                                stream_test_row({ColumnValue::of<std::int32_t>(-1), ColumnValue::null<std::string>(),
                                                 ColumnValue::null<std::int64_t>(), ColumnValue::null<Numeric>()}),
                                stream_test_done(done_status::kCount, 2),
                            });
  // The streamed operand is evaluated only when the expectation fails, so the error is
  // dereferenced only when there is one.
  EXPECT_FALSE(got.error) << got.error->display();
  ASSERT_TRUE(context.last_meta);
  EXPECT_EQ(context.last_meta->columns, columns);
}

TEST(TokenStreamTest, ARowWrittenOverTheRowBeforeKeepsNothingOfIt) {
  // Read whole, cut and in place into one item: a long text then a shorter one, NULL after text
  // and text after NULL, NULL bitmaps over values, then new metadata whose first column is no
  // longer text and which has fewer columns.
  const auto text = [](std::string_view ascii) {
    // The prefix counts bytes, two per character: "short" is sent with a length of 10. Length 0 is
    // an empty text, while NULL is the separate value FF FF.
    return token_bytes_cat({token_bytes_le(2 * ascii.size(), 2), token_ascii_units(ascii)});
  };
  const auto int_value = [](std::int32_t v) { return token_bytes_cat({{4}, token_bytes_le(static_cast<std::uint32_t>(v), 4)}); };
  // Bitmap 0x01 marks the text as NULL and 0x02 the number, so only the other column's bytes
  // follow. An item written over must not keep the tail of the longer text, an old value under a
  // NULL, or the second column once the metadata describes just one. The DONE's count covers the
  // seven rows.
  const TokenBytes answer = token_bytes_cat({
      token_colmetadata({token_column(type_nvarchar(40), "name"), token_column(type_intn(4), "n")}),
      token_row({text("a text longer than the next one"), int_value(1)}),
      token_row({text("short"), int_value(2)}),
      token_row({{0xFF, 0xFF}, {0}}),
      token_row({text("back"), int_value(3)}),
      token_nbcrow({0x01}, {int_value(4)}),
      token_nbcrow({0x02}, {text("")}),
      token_colmetadata({token_column(type_intn(4), "only")}),
      token_row({int_value(5)}),
      token_done(done_status::kCount, 7),
  });
  // An empty optional becomes a NULL that keeps the column's type, so a text NULL and an integer
  // NULL stay different values.
  const auto name_row = [](std::optional<std::string> name, std::optional<std::int32_t> n) {
    return stream_test_row({ColumnValue(std::move(name)), ColumnValue(n)});
  };
  ConnectionContext context;
  const AnswerOutcome got = read_answer_at_every_cut(answer, context);
  const std::vector<MetaDataColumn> first = {
      {stream_test_base(VarLenContext{VarLenCode::NVarchar, 80, kStreamTestCollation}), "name"},
      {stream_test_base(VarLenContext{VarLenCode::Intn, 4, std::nullopt}), "n"},
  };
  expect_stream_tokens(got, {
                                stream_test_meta(first),
                                name_row("a text longer than the next one", 1),
                                name_row("short", 2),
                                name_row(std::nullopt, std::nullopt),
                                name_row("back", 3),
                                name_row(std::nullopt, 4),
                                name_row("", std::nullopt),
                                stream_test_meta({{stream_test_base(VarLenContext{VarLenCode::Intn, 4, std::nullopt}), "only"}}),
                                stream_test_row({ColumnValue::of<std::int32_t>(5)}),
                                stream_test_done(done_status::kCount, 7),
                            });
  EXPECT_FALSE(got.error);
}

// The bitmap has one bit per column, lowest bit first, rounded up to whole bytes. 0x05 has bits 0
// and 2 set, so columns 0 and 2 are NULL and six values follow; nine columns need two bytes, with
// column 8 in bit 0 of the second.
TEST(TokenStreamTest, NullBitmapRowsTakeTypedNullsAndReadOnlyTheOtherColumns) {
  const auto intn_columns = [](std::size_t n) {
    std::vector<TokenBytes> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(token_column(type_intn(4), "c" + std::to_string(i)));
    return out;
  };
  const auto metadata = [](const std::vector<TokenBytes>& columns) {
    TokenBytes out = token_bytes_cat({{0x81}, token_bytes_le(columns.size(), 2)});
    for (const TokenBytes& c : columns) out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  const auto value = [](std::int32_t v) { return token_bytes_cat({{4}, token_bytes_le(static_cast<std::uint32_t>(v), 4)}); };
  const auto some = [](std::int32_t v) { return ColumnValue::of<std::int32_t>(v); };
  const ColumnValue none = ColumnValue::null<std::int32_t>();
  struct Case {
    std::string what;
    std::size_t columns;
    TokenBytes row;
    std::vector<ColumnValue> want;
  };
  // With no columns there isn't even a bitmap, so the row is its type byte alone. The DONE sent
  // after each row would be misread if the stream took a byte too many or too few.
  const std::vector<Case> cases = {
      {"8 columns, bitmap 0x05", 8,
       token_bytes_cat({{0xD2, 0x05}, value(1), value(3), value(4), value(5), value(6), value(7)}),
       {none, some(1), none, some(3), some(4), some(5), some(6), some(7)}},
      {"9 columns, every bit set: nothing after the bitmap", 9, {0xD2, 0xFF, 0x01},
       {none, none, none, none, none, none, none, none, none}},
      {"9 columns, bit 0 of the second byte marks column 8", 9,
       token_bytes_cat({{0xD2, 0x00, 0x01}, value(0), value(1), value(2), value(3), value(4), value(5), value(6),
                        value(7)}),
       {some(0), some(1), some(2), some(3), some(4), some(5), some(6), some(7), none}},
      {"0 columns: no bitmap", 0, {0xD2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TokenBytes answer = token_bytes_cat({metadata(intn_columns(c.columns)), c.row, token_done(0, 0)});
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer, context);
    ASSERT_EQ(got.tokens.size(), 3u) << answer_outcome_text(got);
    EXPECT_EQ(got.tokens[1], stream_test_row(c.want)) << stream_token_debug_text(got.tokens[1]);
    EXPECT_FALSE(got.error);
  }
}

// The metadata lives in the connection context and not in the stream. The steps below share one
// context and depend on their order.
TEST(TokenStreamTest, MetadataOutlivesItsAnswerUntilTheNextColumnMetadataReplacesIt) {
  ConnectionContext context;
  const TokenBytes first =
      token_bytes_cat({token_colmetadata({token_column(type_intn(2), "n")}), token_done(done_status::kMore, 0)});
  const AnswerOutcome meta = read_answer_at_every_cut(first, context);
  ASSERT_EQ(meta.tokens.size(), 2u);

  // A later answer's rows use the earlier answer's columns.
  const AnswerOutcome rows =
      read_answer_at_every_cut(token_bytes_cat({token_row({{2, 0x34, 0x12}}), token_done(0, 1)}), context);
  // INTN of length 2 decodes as a 16-bit integer, and the bytes 34 12 read little-endian give
  // 0x1234.
  expect_stream_tokens(rows, {stream_test_row({ColumnValue::of<std::int16_t>(0x1234)}), stream_test_done(0, 1)});

  // A malformed COLMETADATA leaves the columns as they were.
  const TokenBytes bad = token_colmetadata({token_column(type_int4(), "a"), token_column({0x27}, "b")});
  const AnswerOutcome refused = read_answer_at_every_cut(bad, context);
  EXPECT_EQ(refused.error, TdsError::protocol("invalid or unsupported column type: 39"));
  ASSERT_TRUE(context.last_meta);
  ASSERT_EQ(context.last_meta->columns.size(), 1u);
  EXPECT_EQ(context.last_meta->columns[0].col_name, "n");

  // Counts 0 and 0xFFFF describe no columns and still replace the metadata: rows then hold nothing.
  for (const std::uint16_t count : {std::uint16_t{0}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    // A copy per count, so that both start from the one-column metadata and not from each other's
    // result.
    ConnectionContext replaced = context;
    const TokenBytes empty = token_bytes_cat({{0x81}, token_bytes_le(count, 2), token_row({}), token_done(0, 0)});
    const AnswerOutcome got = read_answer_at_every_cut(empty, replaced);
    expect_stream_tokens(got, {stream_test_meta({}), stream_test_row({}), stream_test_done(0, 0)});
    ASSERT_TRUE(replaced.last_meta);
    EXPECT_TRUE(replaced.last_meta->columns.empty());
  }
}

// Builds the metadata of one compute row with a single column: the column count, the id, a
// one-entry list of grouping columns, the operator byte 0x4D with its operand 1, then type and
// name as in an ordinary column.
TokenBytes stream_test_altmetadata(std::uint16_t id, const TokenBytes& type_info) {
  return token_bytes_cat({{0x88}, token_bytes_le(1, 2), token_bytes_le(id, 2), {1}, token_bytes_le(1, 2), {0x4D},
                          token_bytes_le(1, 2), token_bytes_le(0, 4), token_bytes_le(1, 2), type_info,
                          token_b_varchar("sum")});
}

// The context keeps the metadata by compute id, and a later definition replaces the earlier one.
// The value 42 is sent first in 4 bytes and then in 8 under the same id 3, and each row is decoded
// by the definition in force when it arrives. Id 7 was not defined, so its row ends the answer
// with an error.
TEST(TokenStreamTest, ComputeRowsAreReadWithTheMetadataOfTheirId) {
  ConnectionContext context;
  const TokenBytes answer = token_bytes_cat({
      stream_test_altmetadata(3, type_intn(4)),
      {0xD3, 3, 0, 4, 0x2A, 0, 0, 0},
      stream_test_altmetadata(3, type_intn(8)),
      token_bytes_cat({{0xD3, 3, 0, 8}, token_bytes_le(42, 8)}),
      {0xD3, 7, 0, 4, 1, 0, 0, 0},
  });
  const AnswerOutcome got = read_answer_at_every_cut(answer, context);
  const auto alt_meta = [](std::uint64_t len) {
    return StreamToken::make<Kind::AltMetaData>(std::make_shared<const TokenAltMetaData>(TokenAltMetaData{
        3, {1}, {AltMetaDataColumn{0x4D, 1, stream_test_base(VarLenContext{VarLenCode::Intn, len, std::nullopt}), "sum"}}}));
  };
  expect_stream_tokens(got, {
                                alt_meta(4),
                                StreamToken::make<Kind::AltRow>(TokenAltRow{3, {ColumnValue::of<std::int32_t>(42)}}),
                                alt_meta(8),
                                StreamToken::make<Kind::AltRow>(TokenAltRow{3, {ColumnValue::of<std::int64_t>(42)}}),
                            });
  EXPECT_EQ(got.error, TdsError::protocol("ALTROW for unknown compute id 7"));
  ASSERT_EQ(context.alt_meta.count(3), 1u);
  EXPECT_EQ(context.alt_meta.at(3)->columns.at(0).base.ty, ColumnType(VarLenContext{VarLenCode::Intn, 8, std::nullopt}));
}

TEST(TokenStreamTest, ReturnValuesSayWhetherAFunctionOrAnOutputParameterGaveThem) {
  const auto answer = [](std::uint8_t status) {
    // The body is the ordinal, the name, the status, then user type, flags and type info as for a
    // column, and the value 9 behind its length byte. Only the status changes between cases.
    return token_bytes_cat({{0xAC}, token_bytes_le(2, 2), token_b_varchar("@out"), {status}, token_bytes_le(0, 4),
                            token_bytes_le(1, 2), type_intn(4), {4, 9, 0, 0, 0}, token_done(0, 0, 0xFE)});
  };
  const auto want = [](bool udf) {
    return StreamToken::make<Kind::ReturnValue>(TokenReturnValue{
        2, "@out", udf, stream_test_base(VarLenContext{VarLenCode::Intn, 4, std::nullopt}), ColumnValue::of<std::int32_t>(9)});
  };
  for (const auto& [status, udf] : {std::pair{std::uint8_t{1}, false}, std::pair{std::uint8_t{2}, true}}) {
    SCOPED_TRACE(static_cast<int>(status));
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer(status), context);
    expect_stream_tokens(got, {want(udf), stream_test_done(0, 0, Kind::DoneProc)});
    EXPECT_FALSE(got.error);
  }
  // Status 3 would be 1 and 2 combined if the byte were read as flags. It is refused like 0, so
  // the byte has to be compared as a whole value.
  for (const std::uint8_t status : {std::uint8_t{0}, std::uint8_t{3}}) {
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer(status), context);
    EXPECT_TRUE(got.tokens.empty());
    EXPECT_EQ(got.error, TdsError::protocol("ReturnValue: invalid status"));
  }
}

// One answer carries the acknowledgement and the tokens after it, so the new version has to take
// effect at once within the same stream. By the wide layout the DONE would need 13 bytes where
// only 9 are sent.
TEST(TokenStreamTest, TheLoginAcknowledgementSetsTheVersionLaterTokensAreReadBy) {
  // Under TDS 7.1 a DONE's row count and a message's line number are narrow.
  const TokenBytes login_ack =
      token_bytes_cat({{0xAD}, token_counted(2, {{1, 0x71, 0x00, 0x00, 0x01}, token_b_varchar("srv"), {16, 0, 0x10, 0x00}})});
  const TokenBytes narrow_error = token_bytes_cat(
      {{0xAA}, token_counted(2, {token_bytes_le(1, 4), {1, 14}, token_us_varchar("m"), token_b_varchar("s"),
                                 token_b_varchar("p"), token_bytes_le(9, 2)})});
  const TokenBytes narrow_done = token_bytes_cat({{0xFD}, token_bytes_le(done_status::kCount, 2), token_bytes_le(0, 2),
                                                  token_bytes_le(3, 4)});
  ConnectionContext context;
  const AnswerOutcome got = read_answer_at_every_cut(token_bytes_cat({login_ack, narrow_error, narrow_done}), context);
  const TokenError error{1, 1, 14, "m", "s", "p", 9};
  // The TDS version is read with its high byte first, 71 00 00 01, while the program version 10 00
  // 10 00 is read with its low byte first and gives 0x00100010.
  expect_stream_tokens(got, {StreamToken::make<Kind::LoginAck>(TokenLoginAck{1, 0x71000001, "srv", 0x00100010}),
                             StreamToken::make<Kind::Error>(error),
                             StreamToken::make<Kind::Done>(DoneToken{done_status::kCount, 0, 3})});
  EXPECT_EQ(got.error, TdsError::server(error));
  EXPECT_EQ(context.tds_version, 0x71000001u);
}

// The size arrives as decimal text. The accepted range includes both ends, 512 and 32767, so the
// cases sit on each side of them; text that is no number gives a parse error instead of a range
// error.
TEST(TokenStreamTest, PacketSizeChangesOutsideTheirRangeAreRefusedBeforeTheyAreApplied) {
  struct Case {
    std::string new_size;
    std::expected<std::uint32_t, TdsError> want;
  };
  const std::vector<Case> cases = {
      {"511", std::unexpected(TdsError::protocol("server requested an invalid packet size of 511"))},
      {"32768", std::unexpected(TdsError::protocol("server requested an invalid packet size of 32768"))},
      {"512", 512u},
      {"32767", 32767u},
      {"abc", std::unexpected(TdsError::parse_int(ParseIntFailure::InvalidDigit))},
      {"", std::unexpected(TdsError::parse_int(ParseIntFailure::Empty))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_size);
    const TokenBytes answer = token_bytes_cat({token_env_packet_size(c.new_size, "4096"), token_done(0, 0)});
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(answer, context);
    AnswerPieceReader reader(answer, {});
    ConnectionContext fresh;
    run_answer_coroutine(answer_outcome(TokenStream(reader, fresh)));
    if (c.want) {
      expect_stream_tokens(got, {StreamToken::make<Kind::EnvChange>(EnvPacketSize{*c.want, 4096}), stream_test_done(0, 0)});
      EXPECT_FALSE(got.error);
      EXPECT_EQ(reader.packet_size(), *c.want);
    } else {
      EXPECT_TRUE(got.tokens.empty()) << answer_outcome_text(got);
      EXPECT_EQ(got.error, c.want.error()) << answer_outcome_text(got);
      // Still empty, so the reader was not told of the refused size at any point.
      EXPECT_EQ(reader.packet_size(), std::nullopt);
    }
  }
}

TEST(TokenStreamTest, TransactionChangesSetAndClearTheDescriptorRequestsCarry) {
  const TokenBytes descriptor = token_bytes_le(0x1122334455667788, 8);
  struct Step {
    std::string what;
    TokenBytes body;
    std::expected<std::uint64_t, TdsError> descriptor_after;
  };
  // Each body is the change type, then the new and the old value, each behind a length byte. Types
  // 8 and 11 set the descriptor from the new value, 9, 10 and 12 clear it, and 17 leaves it. The
  // steps are ordered so that each clearing change, and 17, meets a non-zero descriptor.
  const std::vector<Step> steps = {
      {"begin", token_bytes_cat({{8, 8}, descriptor, {0}}), 0x1122334455667788},
      {"transaction ended leaves it", {17, 0, 0}, 0x1122334455667788},
      {"commit", token_bytes_cat({{9, 0, 8}, descriptor}), 0},
      {"enlist", token_bytes_cat({{11, 8}, token_bytes_le(7, 8), {0}}), 7},
      {"rollback", token_bytes_cat({{10, 0, 8}, token_bytes_le(7, 8)}), 0},
      {"begin again", token_bytes_cat({{8, 8}, token_bytes_le(9, 8), {0}}), 9},
      {"defect", {12, 0, 0}, 0},
      {"a descriptor of 4 bytes", {8, 4, 1, 2, 3, 4, 0},
       std::unexpected(TdsError::protocol("ENVCHANGE transaction descriptor length 4, expected 8"))},
      {"type 14", {14, 0, 0}, std::unexpected(TdsError::protocol("invalid envchange type e"))},
  };
  // One context for the whole loop, because every step starts from the descriptor the step before
  // left.
  ConnectionContext context;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::uint64_t before = context.transaction_descriptor;
    const AnswerOutcome got = read_answer_at_every_cut(token_bytes_cat({token_envchange({s.body}), token_done(0, 0)}), context);
    if (s.descriptor_after) {
      ASSERT_EQ(got.tokens.size(), 2u) << answer_outcome_text(got);
      EXPECT_EQ(got.tokens[0].kind(), Kind::EnvChange);
      EXPECT_FALSE(got.error);
      EXPECT_EQ(context.transaction_descriptor, *s.descriptor_after);
    } else {
      EXPECT_EQ(got.error, s.descriptor_after.error());
      EXPECT_EQ(context.transaction_descriptor, before);
    }
  }
}

// The whole answer is 18 bytes, a DONE of 13 and a return status of 5, and each shorter prefix
// from 1 to 17 bytes is tried.
TEST(TokenStreamTest, AnAnswerThatStopsInsideATokenIsAnUnexpectedEnd) {
  const TokenBytes whole = token_bytes_cat({token_done(0, 0), token_return_status(7)});
  for (std::size_t keep = 1; keep < whole.size(); ++keep) {
    SCOPED_TRACE(keep);
    ConnectionContext context;
    const TokenBytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    AnswerPieceReader reader(cut, {});
    // The reader's answer never ends by itself: the bytes run out first.
    struct NeverEnding final : PacketReader {
      // Forwards the bytes but leaves response_ended to the base class, so the inner reader's
      // report of an end doesn't reach the stream. That matters at 13 bytes, where the cut falls
      // between the tokens: the stream still asks for more and gets the I/O error.
      explicit NeverEnding(AnswerPieceReader& inner) : inner_(inner) {}
      std::span<const std::uint8_t> buffered() const noexcept override { return inner_.buffered(); }
      void consume(std::size_t n) noexcept override { inner_.consume(n); }
      boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
        return inner_.buffer_at_least(n);
      }
      AnswerPieceReader& inner_;
    } never(reader);
    const AnswerOutcome got = run_answer_coroutine(answer_outcome(TokenStream(never, context)));
    EXPECT_EQ(got.error, TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"));
    EXPECT_TRUE(got.stayed_ended);
  }
}

TEST(TokenStreamTest, ALongValueInARowIsTakenAsItArrivesAcrossPackets) {
  // 20,000 characters are 40,000 bytes in UTF-16, more than any slice used below, so decoding has
  // to resume over many packets.
  std::string text(20000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  // nvarchar(max): PLP of unknown total in chunks of 3,000 bytes.
  TokenBytes value = token_bytes_le(0xFFFFFFFFFFFFFFFE, 8);
  const TokenBytes units = token_ascii_units(text);
  for (std::size_t at = 0; at < units.size(); at += 3000) {
    const std::size_t n = std::min<std::size_t>(3000, units.size() - at);
    value = token_bytes_cat({value, token_bytes_le(n, 4),
                             TokenBytes(units.begin() + static_cast<std::ptrdiff_t>(at),
                                        units.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  // A chunk of length 0 ends the value; without it the reader would take the next token's bytes
  // for a chunk length.
  value = token_bytes_cat({value, token_bytes_le(0, 4)});
  // A declared length of 0xFFFF selects the chunked form, where a smaller one would mean a
  // two-byte length prefix.
  const TokenBytes max_type = token_bytes_cat({{0xE7, 0xFF, 0xFF}, {0x09, 0x04, 0xD0, 0x00, 0x34}});
  const TokenBytes answer = token_bytes_cat({token_colmetadata({token_column(type_int4(), "id", 0), token_column(max_type, "body")}),
                                             token_row({token_bytes_le(1, 4), value}), token_row({token_bytes_le(2, 4), value}),
                                             token_done(done_status::kCount, 2)});
  const std::vector<StreamToken> want_rows = {
      stream_test_row({ColumnValue::of<std::int32_t>(1), ColumnValue::of(text)}),
      stream_test_row({ColumnValue::of<std::int32_t>(2), ColumnValue::of(text)}),
  };
  // With slices of 7 bytes even the 8-byte total at the head of the value can't arrive in one
  // piece.
  for (const std::size_t slice : {std::size_t{512}, std::size_t{4088}, std::size_t{7}}) {
    SCOPED_TRACE(slice);
    PacketFeed feed;
    feed.transport().expect_response();
    ConnectionContext context;
    const AnswerOutcome got = feed.run(answer, slice, answer_outcome(TokenStream(feed.reader(), context)));
    ASSERT_EQ(got.tokens.size(), 4u) << (got.error ? got.error->display() : "");
    EXPECT_EQ(got.tokens[1], want_rows[0]);
    EXPECT_EQ(got.tokens[2], want_rows[1]);
    EXPECT_FALSE(got.error);
    // The answer's last packet was taken whole: the stream stops there without waiting.
    EXPECT_TRUE(got.stayed_ended);
  }
}

// A client transport over one end of a socket pair, the server's end beside it, both run by
// one context.
struct StreamTestSocketPair {
  using Socket = boost::asio::local::stream_protocol::socket;
  // The order of the members matters: far needs the context, connected() needs both, and the
  // reader is built from the transport. Members are initialised from top to bottom, so moving one
  // up would use something not yet built.
  boost::asio::io_context io;
  Socket far{io};
  MessageTransport<Socket> transport{connected(io, far)};
  TransportPacketReader<Socket> reader{transport};

  static Socket connected(boost::asio::io_context& io, Socket& far) {
    Socket ours(io);
    boost::asio::local::connect_pair(ours, far);
    return ours;
  }
  /// Writes one packet of the answer from the server's end.
  boost::asio::awaitable<void> send_packet(std::uint8_t status, const TokenBytes& payload) {
    // The length includes the 8 header bytes and is written high byte first, so a 13-byte payload
    // gives 00 15. An empty payload makes a packet of header only.
    const std::size_t length = payload.size() + 8;
    TokenBytes packet{0x04, status, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 1, 0};
    packet.insert(packet.end(), payload.begin(), payload.end());
    co_await boost::asio::async_write(far, boost::asio::buffer(packet), boost::asio::use_awaitable);
  }
};

// The answer's packets as the server writes them (status and payload each), then the far end
// closes; read by a stream over a socket transport that awaits an answer.
AnswerOutcome stream_test_over_socket(const std::vector<std::pair<std::uint8_t, TokenBytes>>& packets) {
  StreamTestSocketPair pair;
  pair.transport.expect_response();
  ConnectionContext context;
  std::optional<AnswerOutcome> outcome;
  // The two lambdas have names because their coroutines reach the captures through the closure
  // object. Called on a temporary, they would be left with a dangling one; these live until run()
  // has returned.
  const auto server = [&]() -> boost::asio::awaitable<void> {
    for (const auto& [status, payload] : packets) co_await pair.send_packet(status, payload);
    // Closing after the last packet gives the reader an end of stream if no packet ended the
    // message. It would otherwise wait without end, and run() would not return.
    pair.far.close();
  };
  const auto client = [&]() -> boost::asio::awaitable<void> {
    AnswerOutcome got = co_await answer_outcome(TokenStream(pair.reader, context));
    outcome.emplace(std::move(got));
  };
  boost::asio::co_spawn(pair.io, server(), boost::asio::detached);
  boost::asio::co_spawn(pair.io, client(), boost::asio::detached);
  pair.io.run();
  return std::move(*outcome);
}

// Status 1 marks the packet that ends the message, and the end of the answer is judged by it, not
// by the last token or by the closing of the socket.
TEST(TokenStreamTest, AnAnswerEndsWithThePacketThatEndsItsMessage) {
  const TokenBytes done = token_done(0, 0);
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint8_t, TokenBytes>> packets;
    std::optional<TdsError> error;
  };
  // In the third case the 13-byte DONE gets only 3 and then 2 of its bytes before its message
  // ends, and the complete DONE in the next message must not fill the gap. The last case has
  // complete tokens but no packet with status 1, so it is an error too.
  const std::vector<Case> cases = {
      {"the last packet carries the last token", {{0, token_return_status(1)}, {1, done}}, std::nullopt},
      {"the last packet is empty", {{0, token_bytes_cat({token_return_status(1), done})}, {1, {}}}, std::nullopt},
      // The wait for the token's rest ends at its message's last packet, not in the next message.
      {"a token cut by the end of the message",
       {{0, token_return_status(1)}, {0, TokenBytes(done.begin(), done.begin() + 3)},
        {1, TokenBytes(done.begin() + 3, done.begin() + 5)}, {1, done}},
       TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire")},
      {"the stream closes inside the answer", {{0, token_bytes_cat({token_return_status(1), done})}},
       TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AnswerOutcome got = stream_test_over_socket(c.packets);
    ASSERT_GE(got.tokens.size(), 1u) << answer_outcome_text(got);
    EXPECT_EQ(got.tokens[0], StreamToken::make<Kind::ReturnStatus>(1));
    EXPECT_EQ(got.error, c.error) << answer_outcome_text(got);
    EXPECT_TRUE(got.stayed_ended);
  }
}

// The server answers a small request with a packet size of 512, and the client then sends 2,000
// bytes. Each packet holds 504 bytes after its header, so the request has to arrive as three full
// packets and one of 488 bytes, 496 with the header.
TEST(TokenStreamTest, TheNextRequestIsCutIntoPacketsOfTheSizeTheServerSet) {
  StreamTestSocketPair pair;
  ConnectionContext context;
  const TokenBytes answer = token_bytes_cat({token_env_packet_size("512", "4096"), token_done(0, 0)});
  std::vector<std::size_t> request_packet_lengths;
  std::size_t request_payload = 0;
  std::optional<AnswerOutcome> outcome;

  const auto server = [&]() -> boost::asio::awaitable<void> {
    // Reads packets until one has status 1. The whole body is read even when nothing is recorded,
    // because the next header starts right after it. The first request is not recorded, as it was
    // cut before the new size was known.
    const auto read_message = [&](bool record) -> boost::asio::awaitable<void> {
      for (;;) {
        std::array<std::uint8_t, 8> head{};
        co_await boost::asio::async_read(pair.far, boost::asio::buffer(head), boost::asio::use_awaitable);
        const std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
        std::vector<std::uint8_t> body(length - 8);
        co_await boost::asio::async_read(pair.far, boost::asio::buffer(body), boost::asio::use_awaitable);
        if (record) {
          request_packet_lengths.push_back(length);
          request_payload += body.size();
        }
        if (head[1] == 1) break;
      }
    };
    co_await read_message(false);
    co_await pair.send_packet(1, answer);
    co_await read_message(true);
  };
  const auto client = [&]() -> boost::asio::awaitable<void> {
    const std::vector<std::uint8_t> small(100, 0x41);
    PacketHeader header;
    header.id = 1;
    auto sent = co_await pair.transport.send_message(header, EncodedMessage{small});
    EXPECT_TRUE(sent.has_value());
    // The answer has to be read before the next send, since the size change takes effect when the
    // stream meets its token.
    AnswerOutcome got = co_await answer_outcome(TokenStream(pair.reader, context));
    outcome.emplace(std::move(got));
    const std::vector<std::uint8_t> large(2000, 0x42);
    auto sent_large = co_await pair.transport.send_message(header, EncodedMessage{large});
    EXPECT_TRUE(sent_large.has_value());
  };
  boost::asio::co_spawn(pair.io, server(), boost::asio::detached);
  boost::asio::co_spawn(pair.io, client(), boost::asio::detached);
  pair.io.run();

  // The detached handler drops an exception that leaves a coroutine, so an empty outcome is the
  // sign that the client broke off early.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(pair.transport.packet_size(), 512u);
  EXPECT_EQ(request_payload, 2000u);
  EXPECT_EQ(request_packet_lengths, (std::vector<std::size_t>{512, 512, 512, 2000 - 3 * 504 + 8}));
}

TEST(TokenStreamTest, TokensWriteTheirTraceEventsUnderTheStreamsTarget) {
  namespace trace = tabrix::core::trace;
  const TokenBytes answer = token_bytes_cat({
      token_envchange({{1}, token_b_varchar("db"), token_b_varchar("master")}),
      token_message(0xAB, 5701, 10, "Changed database context to 'db'."),
      token_message(0xAA, 208, 16, "Invalid object name 'nope'."),
      token_done(done_status::kCount, 3),
      token_done(done_status::kCount | done_status::kMore, 1, 0xFF),
      token_return_status(0),
  });
  trace::test::CaptureEvents capture;
  ConnectionContext context;
  // A single plain read, because read_answer_at_every_cut reads the answer many times and captures
  // the events of those reads itself.
  const AnswerOutcome got = read_answer(answer, context);
  ASSERT_EQ(got.tokens.size(), 6u);
  std::vector<std::string> seen;
  for (const trace::test::CapturedEvent& e : capture.events()) {
    if (e.target != "tesmark::tds::stream::token") continue;
    std::string line = std::string(trace::level_name(e.level)) + " " + e.message;
    // Fields and values are parallel lists. A value is expected to be an unsigned number or a
    // string; std::get throws for another type, which fails the test.
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      line += " " + e.fields[i] + "=";
      if (const auto* n = std::get_if<std::uint64_t>(&e.values[i])) {
        line += std::to_string(*n);
      } else {
        line += std::get<std::string>(e.values[i]);
      }
    }
    seen.push_back(line);
  }
  // The return status is the sixth token and adds no line here.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "DEBUG environment change text=Database change from 'master' to 'db'",
                      "DEBUG server message text=Changed database context to 'db'.",
                      "ERROR server error message=Invalid object name 'nope'. code=208",
                      "TRACE done text=Done with status Count (3 rows left)",
                      "TRACE done text=Done with status More | Count (1 row left)",
                  }));
}

// Rows taken by the batch write the trace event of each row, as rows taken one at a time do.
TEST(TokenStreamTest, RowsTakenByTheBatchWriteTheTraceEventOfEachRow) {
  namespace trace = tabrix::core::trace;
  const TokenBytes int4 = token_bytes_cat({{4}, token_bytes_le(7, 4)});
  // Five rows against the helper's batches of two, so they do not fill the batches evenly, with
  // NULLs in different columns and one bitmap row among them.
  const TokenBytes answer = token_bytes_cat({
      token_colmetadata({token_column(type_intn(4), "a"), token_column(type_intn(4), "b")}),
      token_row({int4, {0}}),
      token_row({{0}, int4}),
      token_nbcrow({0x01}, {int4}),
      token_row({int4, int4}),
      token_row({{0}, {0}}),
      token_done(done_status::kCount, 5),
  });
  const auto row_events = [&answer](bool batch) {
    trace::test::CaptureEvents capture;
    ConnectionContext context;
    const AnswerOutcome got = read_answer_in_place(answer, context, {}, batch);
    EXPECT_EQ(got.tokens.size(), 7u);
    std::vector<std::string> seen;
    for (const trace::test::CapturedEvent& e : capture.events()) {
      if (e.target != "tesmark::tds::stream::token" || e.message != "token") continue;
      for (const auto& value : e.values) {
        if (const auto* text = std::get_if<std::string>(&value); text && text->starts_with("Row")) seen.push_back(*text);
      }
    }
    return seen;
  };
  const std::vector<std::string> one_at_a_time = row_events(false);
  // Without this count two empty lists would compare equal and the test would pass with no row
  // events at all.
  EXPECT_EQ(one_at_a_time.size(), 5u);
  EXPECT_EQ(row_events(true), one_at_a_time);
}

// Hands an answer over in pieces as the transport does: a piece received is there for
// `buffer_received` without a wait, and after each `consume` the bytes left are handed out from
// another buffer while the one lent before is overwritten, so a span kept past a consume reads
// bytes that are no longer the answer's (the transport's gather returns to the packet's bytes
// and clears its copy the same way).
class RelocatingPieceReader final : public PacketReader {
 public:
  // The cuts must be ascending; the end of the answer is added as the last one, so an empty list
  // means a single piece.
  RelocatingPieceReader(std::vector<std::uint8_t> bytes, std::vector<std::size_t> cuts)
      : bytes_(std::move(bytes)), cuts_(std::move(cuts)) {
    cuts_.push_back(bytes_.size());
  }
  // The span points into the current side and is valid until the next consume or arrival, either
  // of which can move or overwrite the bytes.
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override { return lent_[side_]; }
  // The rest is copied to the other side before the old one is zeroed; the reverse order would
  // copy zeros. With 5 bytes held and n of 2, the new side gets the last 3. n may not exceed the
  // bytes held.
  void consume(std::size_t n) noexcept override {
    std::vector<std::uint8_t>& old = lent_[side_];
    side_ ^= 1;
    lent_[side_].assign(old.begin() + static_cast<std::ptrdiff_t>(n), old.end());
    std::fill(old.begin(), old.end(), std::uint8_t{0});
  }
  // Lets pieces in only as long as fewer than n bytes are held, and returns false when they run
  // out. The rest of a cut row becomes available through this call.
  bool buffer_received(std::size_t n) override {
    while (lent_[side_].size() < n && next_cut_ < cuts_.size()) arrive();
    return lent_[side_].size() >= n;
  }
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    if (!buffer_received(n)) {
      co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
    }
    co_return std::expected<void, IoFailure>{};
  }
  // Both conditions are needed: pieces may still be outstanding when the buffer is empty, and
  // bytes may be left after the last piece.
  [[nodiscard]] bool response_ended() const noexcept override {
    return next_cut_ == cuts_.size() && lent_[side_].empty();
  }

 private:
  // Appends the bytes between the previous cut and this one. A cut below arrived_ would give an
  // invalid range, hence the ascending order.
  void arrive() {
    const std::size_t to = cuts_[next_cut_++];
    lent_[side_].insert(lent_[side_].end(), bytes_.begin() + static_cast<std::ptrdiff_t>(arrived_),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(to));
    arrived_ = to;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> cuts_;
  std::size_t next_cut_ = 0;
  std::size_t arrived_ = 0;
  // side_ selects the buffer that is lent out; the other one is empty or zeroed.
  std::array<std::vector<std::uint8_t>, 2> lent_;
  std::size_t side_ = 0;
};

TEST(TokenStreamTest, ARowBatchGoesOnPastARowThatAPacketCutsWhenItsRestHasArrived) {
  // The first piece ends inside the second row; the rest has arrived by the time the batch
  // reaches it, so one batch takes all four rows.
  const TokenBytes meta = token_colmetadata({token_column(type_int4(), "n", 0)});
  std::vector<TokenBytes> rows;
  for (std::uint32_t n = 1; n <= 4; ++n) rows.push_back(token_row({token_bytes_le(n, 4)}));
  const TokenBytes answer =
      token_bytes_cat({meta, rows[0], rows[1], rows[2], rows[3], token_done(done_status::kCount, 4)});
  // A row is 5 bytes, so the cut leaves the type byte and one value byte of the second row in the
  // first piece.
  const std::size_t cut = meta.size() + rows[0].size() + 2;
  RelocatingPieceReader reader(answer, {cut});
  ConnectionContext context;
  // Eight slots for four rows, so that the batch is stopped by the DONE and not by a full vector.
  std::vector<TokenRow> got(8);
  // EXPECT is used inside the coroutine because ASSERT contains a plain return, which a coroutine
  // can't have.
  const auto read = [&]() -> boost::asio::awaitable<std::size_t> {
    TokenStream stream(reader, context);
    TokenStream::Item item = co_await stream.next();
    EXPECT_TRUE(item && *item && (*item)->kind() == Kind::ColMetaData);
    // The metadata was taken by next() first, as the batch takes rows only. A batch that stopped
    // at the cut row would return 1 here instead of 4.
    const std::size_t count = stream.try_next_rows(got);
    // The token that ended the batch must not be consumed by it: the DONE is still there for
    // next().
    item = co_await stream.next();
    EXPECT_TRUE(item && *item && (*item)->kind() == Kind::Done);
    co_return count;
  };
  ASSERT_EQ(run_answer_coroutine(read()), 4u);
  for (std::int32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(got[static_cast<std::size_t>(n - 1)].data, std::vector<ColumnValue>{ColumnValue::of<std::int32_t>(n)});
  }
}

// Each token is followed by a DONE, which decodes only if the body before it was consumed to its
// exact end.
TEST(TokenStreamTest, EveryOtherTokenKindIsHandedOnWithItsBody) {
  struct Case {
    std::string what;
    TokenBytes bytes;
    StreamToken want;
  };
  // ORDER is a byte length of 4 holding two 2-byte columns. In COLINFO the entry with status 0x20
  // carries a name and the one with status 0 does not. FEATUREEXTACK has no total length: its one
  // entry, id 2 with a 4-byte length of 0, is closed by 0xFF.
  const std::vector<Case> cases = {
      {"ORDER", {0xA9, 4, 0, 1, 0, 2, 0}, StreamToken::make<Kind::Order>(TokenOrder{{1, 2}})},
      {"COLINFO",
       token_bytes_cat({{0xA5}, token_counted(2, {{1, 1, 0x20}, token_b_varchar("base"), {2, 1, 0}})}),
       StreamToken::make<Kind::ColInfo>(TokenColInfo{{ColInfo{1, 1, 0x20, "base"}, ColInfo{2, 1, 0, std::nullopt}}})},
      {"TABNAME", token_bytes_cat({{0xA4}, token_counted(2, {{2}, token_us_varchar("dbo"), token_us_varchar("t")})}),
       StreamToken::make<Kind::TabName>(TokenTabName{{TableName{{"dbo", "t"}}}})},
      {"SSPI", {0xED, 3, 0, 1, 2, 3}, StreamToken::make<Kind::Sspi>(TokenSspi{{1, 2, 3}})},
      {"SSPI of length 0", {0xED, 0, 0}, StreamToken::make<Kind::Sspi>(TokenSspi{})},
      {"FEATUREEXTACK", {0xAE, 2, 0, 0, 0, 0, 0xFF},
       StreamToken::make<Kind::FeatureExtAck>(TokenFeatureExtAck{{FeatureAck{std::nullopt}}})},
      {"SESSIONSTATE", token_bytes_cat({{0xE4}, token_counted(4, {token_bytes_le(7, 4), {1}, {1, 2, 0xAA, 0xBB}})}),
       StreamToken::make<Kind::SessionState>(TokenSessionState{7, 1, {SessionStateEntry{1, {0xAA, 0xBB}}}})},
      {"FEDAUTHINFO", token_bytes_cat({{0xEE}, token_counted(4, {token_bytes_le(0, 4)})}),
       StreamToken::make<Kind::FedAuthInfo>(TokenFedAuthInfo{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionContext context;
    const AnswerOutcome got = read_answer_at_every_cut(token_bytes_cat({c.bytes, token_done(0, 0)}), context);
    expect_stream_tokens(got, {c.want, stream_test_done(0, 0)});
    EXPECT_FALSE(got.error) << answer_outcome_text(got);
  }
}

TEST(TokenStreamTest, WideTextInRowsFollowsTheConnectionsLenientFlag) {
  // "a", then a lone high surrogate.
  const TokenBytes answer = token_bytes_cat(
      {token_colmetadata({token_column(type_nvarchar(10), "t")}), token_row({{4, 0, 'a', 0, 0x00, 0xD8}}), token_done(0, 1)});
  // A new context is strict by default: the lone unit D800 has no partner, so the row is refused.
  ConnectionContext strict;
  const AnswerOutcome refused = read_answer_at_every_cut(answer, strict);
  EXPECT_EQ(refused.error, TdsError::protocol("nvarchar: invalid UTF-16 sequence")) << answer_outcome_text(refused);
  ConnectionContext lenient;
  lenient.value_options.lenient_utf16 = true;
  const AnswerOutcome replaced = read_answer_at_every_cut(answer, lenient);
  ASSERT_EQ(replaced.tokens.size(), 3u) << answer_outcome_text(replaced);
  // The "a" is kept and the lone surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(replaced.tokens[1], stream_test_row({ColumnValue::of<std::string>("a\xEF\xBF\xBD")}));
}

// A NULL marked in a null bitmap must be the very value a NULL sent in full decodes to.
TEST(TokenStreamTest, TypedNullsAreTheValuesTheDecodersGiveForNullOnTheWire) {
  struct Case {
    std::string what;
    ColumnType type;
    // An empty optional means the type can't send a NULL, which is different from zero bytes: the
    // null type has a NULL that is no bytes long.
    std::optional<TokenBytes> wire_null;  // how a ROW sends the NULL, where it can
    ColumnValue want;
  };
  const auto var = [](VarLenCode code, std::uint64_t len, std::optional<Collation> collation = std::nullopt) {
    return ColumnType(VarLenContext{code, len, collation});
  };
  // All bits set marks a chunked value as NULL; the long-value test uses the number one lower,
  // which means an unknown total.
  const TokenBytes plp_null = token_bytes_le(0xFFFFFFFFFFFFFFFF, 8);
  // The wire NULL depends on how the type counts its length: one zero byte, FF FF, four zero bytes
  // for sql_variant, or the 8-byte marker for max, xml and udt types. An integer of the malformed
  // length 3 still has a NULL, taken as 64-bit, and both money sizes use double.
  const std::vector<Case> cases = {
      {"intn 1", var(VarLenCode::Intn, 1), TokenBytes{0}, ColumnValue::null<std::uint8_t>()},
      {"intn 2", var(VarLenCode::Intn, 2), TokenBytes{0}, ColumnValue::null<std::int16_t>()},
      {"intn 4", var(VarLenCode::Intn, 4), TokenBytes{0}, ColumnValue::null<std::int32_t>()},
      {"intn 8", var(VarLenCode::Intn, 8), TokenBytes{0}, ColumnValue::null<std::int64_t>()},
      {"intn 3 (malformed)", var(VarLenCode::Intn, 3), TokenBytes{0}, ColumnValue::null<std::int64_t>()},
      {"bitn", var(VarLenCode::Bitn, 1), TokenBytes{0}, ColumnValue::null<bool>()},
      {"floatn 4", var(VarLenCode::Floatn, 4), TokenBytes{0}, ColumnValue::null<float>()},
      {"floatn 8", var(VarLenCode::Floatn, 8), TokenBytes{0}, ColumnValue::null<double>()},
      {"money 4", var(VarLenCode::Money, 4), TokenBytes{0}, ColumnValue::null<double>()},
      {"money 8", var(VarLenCode::Money, 8), TokenBytes{0}, ColumnValue::null<double>()},
      {"datetimen 4", var(VarLenCode::Datetimen, 4), TokenBytes{0}, ColumnValue::null<SmallDateTime>()},
      {"datetimen 8", var(VarLenCode::Datetimen, 8), TokenBytes{0}, ColumnValue::null<DateTime>()},
      {"guid", var(VarLenCode::Guid, 16), TokenBytes{0}, ColumnValue::null<Guid>()},
      {"daten", var(VarLenCode::Daten, 3), TokenBytes{0}, ColumnValue::null<Date>()},
      {"timen", var(VarLenCode::Timen, 7), TokenBytes{0}, ColumnValue::null<Time>()},
      {"datetime2", var(VarLenCode::Datetime2, 3), TokenBytes{0}, ColumnValue::null<DateTime2>()},
      {"datetimeoffset", var(VarLenCode::DatetimeOffsetn, 7), TokenBytes{0}, ColumnValue::null<DateTimeOffset>()},
      {"decimal", VarLenSizedPrecision{VarLenCode::Decimaln, 9, 18, 2}, TokenBytes{0}, ColumnValue::null<Numeric>()},
      {"numeric", VarLenSizedPrecision{VarLenCode::Numericn, 17, 38, 0}, TokenBytes{0}, ColumnValue::null<Numeric>()},
      {"nvarchar", var(VarLenCode::NVarchar, 100, kStreamTestCollation), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::string>()},
      {"nchar", var(VarLenCode::NChar, 100, kStreamTestCollation), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::string>()},
      {"varchar", var(VarLenCode::BigVarChar, 100, kStreamTestCollation), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::string>()},
      {"char", var(VarLenCode::BigChar, 100, kStreamTestCollation), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::string>()},
      {"nvarchar(max)", var(VarLenCode::NVarchar, 0xFFFF, kStreamTestCollation), plp_null, ColumnValue::null<std::string>()},
      {"varbinary", var(VarLenCode::BigVarBin, 100), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::vector<std::uint8_t>>()},
      {"binary", var(VarLenCode::BigBinary, 100), TokenBytes{0xFF, 0xFF}, ColumnValue::null<std::vector<std::uint8_t>>()},
      {"varbinary(max)", var(VarLenCode::BigVarBin, 0xFFFF), plp_null, ColumnValue::null<std::vector<std::uint8_t>>()},
      {"text", var(VarLenCode::Text, 0x7FFFFFFF, kStreamTestCollation), TokenBytes{0}, ColumnValue::null<std::string>()},
      {"ntext", var(VarLenCode::NText, 0x7FFFFFFE, kStreamTestCollation), TokenBytes{0}, ColumnValue::null<std::string>()},
      {"image", var(VarLenCode::Image, 0x7FFFFFFF), TokenBytes{0}, ColumnValue::null<std::vector<std::uint8_t>>()},
      {"sql_variant", var(VarLenCode::SSVariant, 8016), token_bytes_le(0, 4), ColumnValue::null<std::string>()},
      {"xml", XmlType{}, plp_null, ColumnValue::null<XmlData>()},
      {"udt", UdtInfo{}, plp_null, ColumnValue::null<std::vector<std::uint8_t>>()},
      // Fixed-length types have no NULL on the wire: their NULL is of the kind their values are.
      {"null type", FixedLenCode::Null, TokenBytes{}, ColumnValue::null<std::int32_t>()},
      {"int1", FixedLenCode::Int1, std::nullopt, ColumnValue::null<std::uint8_t>()},
      {"bit", FixedLenCode::Bit, std::nullopt, ColumnValue::null<bool>()},
      {"int2", FixedLenCode::Int2, std::nullopt, ColumnValue::null<std::int16_t>()},
      {"int4", FixedLenCode::Int4, std::nullopt, ColumnValue::null<std::int32_t>()},
      {"int8", FixedLenCode::Int8, std::nullopt, ColumnValue::null<std::int64_t>()},
      {"float4", FixedLenCode::Float4, std::nullopt, ColumnValue::null<float>()},
      {"float8", FixedLenCode::Float8, std::nullopt, ColumnValue::null<double>()},
      {"money", FixedLenCode::Money, std::nullopt, ColumnValue::null<double>()},
      {"smallmoney", FixedLenCode::Money4, std::nullopt, ColumnValue::null<double>()},
      {"datetime", FixedLenCode::Datetime, std::nullopt, ColumnValue::null<DateTime>()},
      {"smalldatetime", FixedLenCode::Datetime4, std::nullopt, ColumnValue::null<SmallDateTime>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ColumnValue null = null_value_for_type(c.type);
    EXPECT_EQ(null, c.want) << fmt::format("{}", null);
    EXPECT_TRUE(null.is_null());
    if (c.wire_null) {
      const DecodeStep<ColumnValue> decoded = decode_column_value(*c.wire_null, c.type, ValueOptions{});
      // The step may instead hold an error or ask for more bytes, so it is checked before its
      // value is read.
      ASSERT_TRUE(decoded.done()) << (decoded.error() ? decoded.error()->display() : "needs more");
      EXPECT_EQ(decoded.value(), null) << fmt::format("{}", decoded.value());
    } else {
      // A value sent in full has the kind of the NULL.
      const std::vector<std::uint8_t> zeros(8, 0);
      // Eight zero bytes cover the widest of these types, and the narrower ones need only the
      // first few. Only the kinds are compared, because a decoded zero is a value and not NULL.
      const DecodeStep<ColumnValue> decoded = decode_column_value(zeros, c.type, ValueOptions{});
      ASSERT_TRUE(decoded.done());
      EXPECT_EQ(decoded.value().kind(), null.kind());
    }
  }
}

}  // namespace
}  // namespace tesmark::test
