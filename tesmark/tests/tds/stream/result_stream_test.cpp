/*
 * Drives result streams over a local socket pair and compares what they yield, as text lines, with
 * expected lines. Small byte builders compose each server answer token by token;
 * `ResultConnection` cuts it into packets, writes it to the far end and polls the io_context until
 * a read coroutine finishes. The same answer is read item by item, in place, in row batches and as
 * collected sets, and these readings have to agree whatever the packet size. Streams made by one
 * connection share its reader, context and manual clock, so metadata outlives an answer and time
 * moves only when a test advances it.
 */
#include "tesmark/tds/stream/result_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "tesmark/tds/stream/message_transport.hpp"

namespace tesmark {
namespace result_stream_test {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Answers written here by hand from the wire layouts, so the test shares no encoder with the
// client.
Bytes cat(std::initializer_list<Bytes> parts) {
  // The builders nest through this concatenation, so a length prefix has to be computed from a
  // finished body before the two are joined.
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Emits the low byte first: `le(0xC1, 2)` gives C1 00. Bytes of `v` above `width` are dropped
// without a sign, and `width` may be at most 8, since a shift by 64 or more is undefined.
Bytes le(std::uint64_t v, std::size_t width) {
  Bytes out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
// Widens each character to a two-byte little-endian unit by adding a zero high byte, so "a"
// becomes 61 00. That is right for ASCII only.
Bytes units(std::string_view ascii) {
  Bytes out;
  for (const char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}
// The prefix counts characters, not bytes: "id" gives 02 69 00 64 00. With one length byte the
// text may have at most 255 characters; `us_varchar` has two bytes for longer ones such as
// messages.
Bytes b_varchar(std::string_view ascii) { return cat({le(ascii.size(), 1), units(ascii)}); }
Bytes us_varchar(std::string_view ascii) { return cat({le(ascii.size(), 2), units(ascii)}); }

// Column descriptions: user type, flags (nullable), type info, name.
Bytes int_column(std::string_view name) { return cat({le(0, 4), le(1, 2), {0x26, 0x04}, b_varchar(name)}); }
// The declared maximum of 100 is in bytes, which leaves room for 50 units; the longest text sent
// in these tests has 30.
Bytes nvarchar_column(std::string_view name) {
  return cat({le(0, 4), le(1, 2), {0xE7}, le(100, 2), {0x09, 0x04, 0xD0, 0x00, 0x34}, b_varchar(name)});
}
// The column count comes from the list itself, so `colmetadata({})` is a valid description of a
// set with zero columns.
Bytes colmetadata(std::initializer_list<Bytes> columns) {
  Bytes out = cat({{0x81}, le(columns.size(), 2)});
  for (const Bytes& c : columns) out.insert(out.end(), c.begin(), c.end());
  return out;
}
// A length byte precedes the value because the column is nullable: 3 becomes 04 03 00 00 00. A
// NULL is written in the cases as a lone zero length byte.
Bytes int_value(std::int32_t v) { return cat({{0x04}, le(static_cast<std::uint32_t>(v), 4)}); }
// Here the prefix counts bytes, unlike in `b_varchar` and `us_varchar`, hence the doubling: "c"
// gives 02 00 63 00. The cases write NULL as the length FF FF.
Bytes nvarchar_value(std::string_view ascii) { return cat({le(ascii.size() * 2, 2), units(ascii)}); }
// Values follow the token byte with no count and no separators, so a row can be decoded only with
// the column list that came before it, and the values must match that list in order and type.
Bytes row(std::initializer_list<Bytes> values) { return cat({{0xD1}, cat(values)}); }
// The status is a set of bits. Cases pass `kDoneCount | 1`, which is 0x11, where a further result
// set follows.
Bytes done(std::uint16_t status, std::uint64_t rows) { return cat({{0xFD}, le(status, 2), le(0xC1, 2), le(rows, 8)}); }
Bytes done_in_proc() { return cat({{0xFF}, le(0, 2), le(0, 2), le(0, 8)}); }
// The state (1), the class (0x10, that is 16), the server name and the line number are fixed here
// and reappear in `kServerError`; changing one means changing the other.
Bytes error_token(std::uint32_t number, std::string_view message) {
  const Bytes body = cat({le(number, 4), {0x01, 0x10}, us_varchar(message), b_varchar("srv"), b_varchar(""), le(1, 4)});
  return cat({{0xAA}, le(body.size(), 2), body});
}
// Same body layout as `error_token` under another token byte, which lets the cases show that a
// message of this kind yields no item and no error.
Bytes info_token(std::string_view message) {
  const Bytes body = cat({le(5701, 4), {0x02, 0x00}, us_varchar(message), b_varchar("srv"), b_varchar(""), le(1, 4)});
  return cat({{0xAB}, le(body.size(), 2), body});
}
// The new name goes before the old one. The length covers the leading type byte too: for "b" and
// "a" it is 1 + 3 + 3 = 7.
Bytes env_database(std::string_view to, std::string_view from) {
  const Bytes body = cat({{0x01}, b_varchar(to), b_varchar(from)});
  return cat({{0xE3}, le(body.size(), 2), body});
}
Bytes return_status(std::uint32_t v) { return cat({{0x79}, le(v, 4)}); }

constexpr std::uint16_t kDoneError = 0x0002;
constexpr std::uint16_t kDoneCount = 0x0010;

// One packet of a tabular result carrying `payload`; `last` ends the message.
Bytes packet(const Bytes& payload, bool last) {
  // The header's length field is big-endian, unlike the integers in the payload, and includes the
  // 8 header bytes: a payload of 4088 gives 4096, written 10 00, and a payload of 1 gives 9. The
  // payload must therefore stay within 65,527 bytes.
  return cat({{0x04, static_cast<std::uint8_t>(last ? 1 : 0)}, {static_cast<std::uint8_t>((payload.size() + 8) >> 8),
                                                                 static_cast<std::uint8_t>(payload.size() + 8)},
              {0, 0, 1, 0}, payload});
}

// Turns an item into the line the expectations are written in, such as "set 0 [id:Int4]". A row
// prints the size of its shared column list apart from its values, so a row tied to the wrong list
// shows up as a mismatch.
std::string item_text(const ResultItem& item) {
  if (const auto* start = std::get_if<ResultSetStart>(&item)) {
    std::vector<std::string> columns;
    for (const ResultColumn& c : *start->columns) columns.push_back(fmt::format("{}:{}", c.name, sql_column_type_name(c.column_type)));
    return fmt::format("set {} [{}]", start->result_index, fmt::join(columns, ", "));
  }
  // `std::get` throws if the item is neither a start nor a row, so a new kind of item cannot pass
  // unnoticed.
  const auto& r = std::get<ResultRow>(item);
  std::vector<std::string> values;
  for (const ColumnValue& v : r.data) values.push_back(fmt::format("{}", v));
  return fmt::format("row {} of {} columns [{}]", r.result_index, r.columns->size(), fmt::join(values, ", "));
}

// A connection whose far end the test writes to; the context persists across answers as a
// connection's does.
class ResultConnection {
 public:
  // The pair is connected before the near socket is moved into the transport, and the reader is
  // built last because it is constructed from the transport.
  ResultConnection() {
    Socket ours(io_);
    asio::local::connect_pair(ours, far_);
    transport_.emplace(std::move(ours));
    reader_.emplace(*transport_);
  }

  // A blocking write on the test's own thread. Nothing reads while it runs, so what is sent has to
  // fit in the socket's buffers, and it is complete before the client is polled again.
  void send(const Bytes& bytes) { asio::write(far_, asio::buffer(bytes)); }
  /// A request goes out before each answer after the first, as on a connection.
  void request() {
    // The far end never reads this batch; only the client's sending side matters here.
    static const Bytes kBatch = units("select 1");
    auto sent = run(transport_->send_message(PacketHeader{}, EncodedMessage{kBatch}));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
  }
  /// A request, then its answer in packets of `slice` payload bytes, the last one ending it.
  void send_answer(const Bytes& answer, std::size_t slice) {
    request();
    // Only the packet that reaches the end of the answer is marked last. An answer of 10 bytes
    // with a slice of 4 goes out as payloads of 4, 4 and 2. A slice of 0 would never advance.
    for (std::size_t at = 0; at < answer.size(); at += slice) {
      const std::size_t n = std::min(slice, answer.size() - at);
      send(packet(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.begin() + static_cast<std::ptrdiff_t>(at + n)),
                  at + n == answer.size()));
    }
  }

  ResultStream stream(std::optional<std::chrono::nanoseconds> bound = std::nullopt) {
    // Each call makes a new stream over the same reader and context, so column metadata from an
    // earlier answer is still known to the later stream. The out-of-sync flag is the transport's
    // own, which is how a time-out in the stream reaches later sends.
    return ResultStream(deadline_token_stream(*reader_, context_, bound, clock_, transport_->guards().out_of_sync));
  }
  /// The stream of `answer`, sent as `send_answer` sends it, under the default bound.
  ResultStream answered(const Bytes& answer, std::size_t slice) {
    send_answer(answer, slice);
    // The bound cannot expire by itself, since the manual clock stands still unless a test
    // advances it.
    return stream(30s);
  }

  asio::io_context& io() { return io_; }
  qvr::platform::ManualClock& clock() { return *clock_; }
  MessageTransport<Socket>& transport() { return *transport_; }

  /// Runs `read` to its end and gives what it gave. The context is polled rather than run: a
  /// stream left in the middle of its answer keeps its deadline's watchdog parked on the clock.
  template <class T>
  T run(asio::awaitable<T> read) {
    // The coroutine writes its result into this local by reference, and the loop below uses it as
    // the sign that the read has finished.
    std::optional<T> out;
    asio::co_spawn(io_, [&out, r = std::move(read)]() mutable -> asio::awaitable<void> {
      T got = co_await std::move(r);
      out.emplace(std::move(got));
    }, asio::detached);
    // The limit on rounds turns a read that never completes into a test failure instead of a hang.
    for (int round = 0; !out && round < 100'000; ++round) {
      // Once an io_context runs out of work it counts as stopped and `poll` returns at once, so it
      // has to be restarted before each round.
      io_.restart();
      io_.poll();
    }
    EXPECT_TRUE(out.has_value()) << "the read never ended";
    // `EXPECT_TRUE` does not leave the function, so a value is still needed here; this is why `T`
    // must be default constructible.
    if (!out) return T{};
    return std::move(*out);
  }

 private:
  // Declared first so that it is destroyed last: the sockets and the transport below are bound to
  // it and must go before it.
  asio::io_context io_;
  Socket far_{io_};
  std::optional<MessageTransport<Socket>> transport_;
  std::optional<TransportPacketReader<Socket>> reader_;
  ConnectionContext context_;
  std::shared_ptr<qvr::platform::ManualClock> clock_ = std::make_shared<qvr::platform::ManualClock>();
};

// Adds the line of one read; true when it ended the items (the end or an error).
bool add_item_line(const ResultRead& item, std::vector<std::string>& seen) {
  // A read has three outcomes: no value outside is an error, a value holding nothing is the end of
  // the items, and otherwise there is an item. The order of the two tests matters, because the
  // inner value may be looked at only when the outer one exists.
  if (!item) {
    seen.push_back("error " + item.error().display());
    return true;
  }
  if (!*item) {
    seen.push_back("end");
    return true;
  }
  seen.push_back(item_text(**item));
  return false;
}

// Every item to the end (or the first error), one line each.
asio::awaitable<std::vector<std::string>> all_items(ResultStream& stream) {
  // The stream is taken by reference and lives in the caller, which has to keep it until the
  // coroutine has finished; `run` sees to that by polling to completion.
  std::vector<std::string> seen;
  for (;;) {
    const ResultRead item = co_await next_result_item(stream);
    if (add_item_line(item, seen)) break;
  }
  co_return seen;
}

// The same, taking what has arrived into one item without a wait and awaiting only the rest.
asio::awaitable<std::vector<std::string>> all_items_in_place(ResultStream& stream) {
  std::vector<std::string> seen;
  ResultRead item(std::nullopt);
  for (;;) {
    // When nothing can be taken without waiting, the awaited read replaces `item`. Either way
    // `item` holds the outcome of exactly one read before its line is added.
    if (!try_next_result_item(stream, item)) {
      ResultRead next = co_await next_result_item(stream);
      item = std::move(next);
    }
    if (add_item_line(item, seen)) break;
  }
  co_return seen;
}

// The same, taking the rows received by the batch (of `max`) before any other item.
asio::awaitable<std::vector<std::string>> all_items_in_batches(ResultStream& stream, std::size_t max) {
  std::vector<std::string> seen;
  ResultRead item(std::nullopt);
  ResultRowBatch batch;
  for (;;) {
    // Zero means that no row can be taken right now, because something else comes next or the
    // bytes have not arrived. Only then does the loop fall through to the single-item read, which
    // also supplies set starts, the end and errors.
    if (try_next_result_rows(stream, batch, max) != 0) {
      for (const TokenRow& row : batch.taken()) {
        // A taken row carries only its data; the column list and the result index are stored once
        // for the batch. A batch must therefore never span two result sets, and the rebuilt line
        // would show it if one did.
        seen.push_back(item_text(ResultItem(ResultRow{batch.columns, row.data, batch.result_index})));
      }
      continue;
    }
    if (!try_next_result_item(stream, item)) {
      ResultRead next = co_await next_result_item(stream);
      item = std::move(next);
    }
    if (add_item_line(item, seen)) break;
  }
  co_return seen;
}

asio::awaitable<std::vector<std::string>> collected(ResultStream& stream) {
  auto sets = co_await collect_result_sets(stream);
  // An error replaces everything: sets gathered before it are not reported, so the expectation for
  // such a case is the error line alone.
  if (!sets) co_return std::vector<std::string>{"error " + sets.error().display()};
  std::vector<std::string> out;
  for (const auto& set : *sets) {
    std::vector<std::string> rows;
    for (const ResultRow& r : set) rows.push_back(item_text(ResultItem(r)));
    out.push_back(fmt::format("{} rows: {}", set.size(), fmt::join(rows, "; ")));
  }
  co_return out;
}

// The text produced for `error_token(208, "Invalid object name 't'.")`; the cases put "error " in
// front of it.
const std::string kServerError =
    "Token error: 'Invalid object name 't'.' on server srv executing  on line 1 (code: 208, state: 1, class: 16)";

// Nullable integers and floats are named by width, so Intn of 4 becomes Int4. Widths without a
// type of their own, such as Intn of 3 or Floatn of 5, keep the general name. Money and Datetimen
// keep theirs whatever the width, even at 4.
TEST(ColumnTypeOf, NamesTheNullableIntegerAndFloatByTheirWidth) {
  struct Case {
    ColumnType type;
    SqlColumnType want;
  };
  const std::vector<Case> cases = {
      {VarLenContext{VarLenCode::Intn, 1, {}}, SqlColumnType::Int1},
      {VarLenContext{VarLenCode::Intn, 2, {}}, SqlColumnType::Int2},
      {VarLenContext{VarLenCode::Intn, 4, {}}, SqlColumnType::Int4},
      {VarLenContext{VarLenCode::Intn, 8, {}}, SqlColumnType::Int8},
      {VarLenContext{VarLenCode::Intn, 3, {}}, SqlColumnType::Intn},
      {VarLenContext{VarLenCode::Floatn, 4, {}}, SqlColumnType::Float4},
      {VarLenContext{VarLenCode::Floatn, 8, {}}, SqlColumnType::Float8},
      {VarLenContext{VarLenCode::Floatn, 5, {}}, SqlColumnType::Floatn},
      {VarLenContext{VarLenCode::Money, 4, {}}, SqlColumnType::Money},
      {VarLenContext{VarLenCode::Money, 8, {}}, SqlColumnType::Money},
      {VarLenContext{VarLenCode::Datetimen, 4, {}}, SqlColumnType::Datetimen},
      {VarLenContext{VarLenCode::Bitn, 1, {}}, SqlColumnType::Bitn},
      {VarLenContext{VarLenCode::Datetime2, 7, {}}, SqlColumnType::Datetime2},
      {VarLenContext{VarLenCode::NVarchar, 100, Collation{}}, SqlColumnType::NVarchar},
      {VarLenContext{VarLenCode::BigVarBin, 0xFFFF, {}}, SqlColumnType::BigVarBin},
      {VarLenContext{VarLenCode::SSVariant, 8016, {}}, SqlColumnType::SSVariant},
      {VarLenSizedPrecision{VarLenCode::Decimaln, 9, 18, 2}, SqlColumnType::Decimaln},
      {VarLenSizedPrecision{VarLenCode::Numericn, 5, 9, 0}, SqlColumnType::Numericn},
      {XmlType{}, SqlColumnType::Xml},
      {UdtInfo{}, SqlColumnType::Udt},
      {FixedLenCode::Null, SqlColumnType::Null},
      {FixedLenCode::Int4, SqlColumnType::Int4},
      {FixedLenCode::Money4, SqlColumnType::Money4},
      {FixedLenCode::Datetime4, SqlColumnType::Datetime4},
      {FixedLenCode::Float8, SqlColumnType::Float8},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names are compared rather than enum values so that a failure prints readable types; the
    // index finds the row of the table.
    EXPECT_EQ(sql_column_type_name(column_type_of(cases[i].type)), sql_column_type_name(cases[i].want)) << "case " << i;
  }
}

// The Intn column of width 8 has to come out as Int8, which shows that the conversion goes through
// the same naming by width.
TEST(ResultColumnsFromMetadata, CopiesEachNameAndItsTypeInOrder) {
  const std::vector<MetaDataColumn> metadata = {
      {BaseMetaDataColumn{1, VarLenContext{VarLenCode::Intn, 8, {}}, {}}, "id"},
      {BaseMetaDataColumn{0, VarLenContext{VarLenCode::NVarchar, 100, Collation{}}, {}}, "name"},
      {BaseMetaDataColumn{0, FixedLenCode::Bit, {}}, ""},
  };
  const std::vector<ResultColumn> want = {
      {"id", SqlColumnType::Int8}, {"name", SqlColumnType::NVarchar}, {"", SqlColumnType::Bit}};
  EXPECT_EQ(result_columns_from_metadata(metadata), want);
}

// One answer with two expectations, because reading by item and collecting differ on errors: items
// before an error are still delivered one by one, while collecting gives only the error.
struct AnswerCase {
  std::string what;
  Bytes answer;
  std::vector<std::string> items;  // next_result_item to the end
  std::vector<std::string> sets;   // collect_result_sets
};

TEST(ResultStream, ItemsAndResultSetsOfAnswers) {
  const Bytes ids = colmetadata({int_column("id")});
  const Bytes names = colmetadata({int_column("id"), nvarchar_column("name")});
  // Result indexes count column lists from 0, not DONE tokens: two lists give 0 and 1 even if the
  // second has no rows. A server error is held back until the answer ends, so a later set still
  // arrives before it, whereas an unknown token byte such as 0x78 ends the items at once.
  const std::vector<AnswerCase> cases = {
      {"two result sets get indexes 0 and 1",
       cat({ids, row({int_value(1)}), row({int_value(2)}), done(kDoneCount | 1, 2), names,
            row({int_value(3), nvarchar_value("c")}), done(kDoneCount, 1)}),
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", "row 0 of 1 columns [I32(Some(2))]",
        "set 1 [id:Int4, name:NVarchar]", R"(row 1 of 2 columns [I32(Some(3)), String(Some("c"))])", "end"},
       {"2 rows: row 0 of 1 columns [I32(Some(1))]; row 0 of 1 columns [I32(Some(2))]",
        R"(1 rows: row 1 of 2 columns [I32(Some(3)), String(Some("c"))])"}},
      {"the second of two result sets without rows",
       cat({ids, row({int_value(1)}), done(kDoneCount | 1, 1), ids, done(kDoneCount, 0)}),
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", "set 1 [id:Int4]", "end"},
       {"1 rows: row 0 of 1 columns [I32(Some(1))]", "0 rows: "}},
      {"no result set", cat({done_in_proc(), done(0, 0)}), {"end"}, {}},
      {"column metadata followed by DONE only", cat({ids, done(kDoneCount, 0)}), {"set 0 [id:Int4]", "end"},
       {"0 rows: "}},
      {"a result set without columns", cat({colmetadata({}), row({}), done(kDoneCount, 1)}),
       {"set 0 []", "row 0 of 0 columns []", "end"}, {"1 rows: row 0 of 0 columns []"}},
      {"tokens between rows give no items",
       cat({env_database("b", "a"), ids, info_token("hello"), row({int_value(1)}), return_status(0),
            done_in_proc(), row({int_value(2)}), done(kDoneCount, 2)}),
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", "row 0 of 1 columns [I32(Some(2))]", "end"},
       {"2 rows: row 0 of 1 columns [I32(Some(1))]; row 0 of 1 columns [I32(Some(2))]"}},
      {"a server error after some rows comes after every row, and collecting gives it alone",
       cat({ids, row({int_value(1)}), error_token(208, "Invalid object name 't'."), done(kDoneError, 0), ids,
            row({int_value(2)}), done(kDoneCount, 1)}),
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", "set 1 [id:Int4]",
        "row 1 of 1 columns [I32(Some(2))]", "error " + kServerError},
       {"error " + kServerError}},
      {"rows after rows of other texts, NULLs and columns",
       cat({names, row({int_value(1), nvarchar_value("a longer text")}), row({int_value(2), {0xFF, 0xFF}}),
            row({{0}, nvarchar_value("b")}), done(kDoneCount | 1, 3), ids, row({int_value(3)}), done(kDoneCount, 1)}),
       {"set 0 [id:Int4, name:NVarchar]", R"(row 0 of 2 columns [I32(Some(1)), String(Some("a longer text"))])",
        "row 0 of 2 columns [I32(Some(2)), String(None)]", R"(row 0 of 2 columns [I32(None), String(Some("b"))])",
        "set 1 [id:Int4]", "row 1 of 1 columns [I32(Some(3))]", "end"},
       {R"(3 rows: row 0 of 2 columns [I32(Some(1)), String(Some("a longer text"))]; row 0 of 2 columns [I32(Some(2)), String(None)]; row 0 of 2 columns [I32(None), String(Some("b"))])",
        "1 rows: row 1 of 1 columns [I32(Some(3))]"}},
      {"a decoding error ends the items",
       cat({ids, row({int_value(1)}), {0x78}}),
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", "error Protocol error: invalid token type 78"},
       {"error Protocol error: invalid token type 78"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // With 4088 each answer here fits in one packet; with 1 each byte travels in a packet of its
    // own, so every token is cut at every possible place.
    for (const std::size_t slice : {std::size_t{4088}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "packets of " << slice);
      {
        // Each way of reading gets a fresh connection and a fresh copy of the answer, because
        // reading consumes the stream and leaves metadata in the context.
        ResultConnection connection;
        ResultStream stream = connection.answered(c.answer, slice);
        EXPECT_EQ(connection.run(all_items(stream)), c.items);
      }
      {
        ResultConnection connection;
        ResultStream stream = connection.answered(c.answer, slice);
        EXPECT_EQ(connection.run(all_items_in_place(stream)), c.items) << "in place";
      }
      // No answer here has more than three rows. A limit of 1 gives single-row batches, 2 splits
      // three rows into 2 and 1, and 64 is never reached, so there the batch has to stop for
      // another reason, such as the end of its result set.
      for (const std::size_t max : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
        ResultConnection connection;
        ResultStream stream = connection.answered(c.answer, slice);
        EXPECT_EQ(connection.run(all_items_in_batches(stream, max)), c.items) << "in batches of " << max;
      }
      {
        ResultConnection connection;
        ResultStream stream = connection.answered(c.answer, slice);
        EXPECT_EQ(connection.run(collected(stream)), c.sets);
      }
    }
  }
}

TEST(ResultStream, ABatchTakesTheRowsThatPacketsCutOnceThePacketsAfterThemHaveCome) {
  // Texts of every length up to 30 units put the packets' ends at every place of a row.
  constexpr std::size_t kRows = 300;
  Bytes answer = colmetadata({int_column("id"), nvarchar_column("name")});
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Lengths run from 0 to 30 and the letter changes with the row, so a row built from a
    // neighbour's bytes would differ: row 27 is 27 times "b". A row takes 8 bytes plus two per
    // letter, so from 8 to 68.
    const std::string name(i % 31, static_cast<char>('a' + i % 26));
    const Bytes r = row({int_value(static_cast<std::int32_t>(i)), nvarchar_value(name)});
    answer.insert(answer.end(), r.begin(), r.end());
    want.push_back(fmt::format(R"(row 0 of 2 columns [I32(Some({})), String(Some("{}"))])", i, name));
  }
  const Bytes end = done(kDoneCount, kRows);
  answer.insert(answer.end(), end.begin(), end.end());
  // The answer is 11,242 bytes: 39 of column metadata, 11,190 of rows and 13 of DONE. Slices of
  // 300 make 38 packets of it, so many rows lie across a packet boundary.
  for (const std::size_t slice : {std::size_t{300}, std::size_t{504}, std::size_t{1000}}) {
    SCOPED_TRACE(testing::Message() << "packets of " << slice);
    ResultConnection connection;
    ResultStream stream = connection.answered(answer, slice);
    // The set's start has to be taken first, since a batch yields only rows. This awaited read is
    // also what brings the packets in; the batch below does not wait.
    const ResultRead start = connection.run(next_result_item(stream));
    ASSERT_TRUE(start && *start && std::holds_alternative<ResultSetStart>(**start));
    // The whole answer came with the read of its first packet: one batch takes every row.
    ResultRowBatch batch;
    // The limit is one above the number of rows, so a result of exactly `kRows` shows that the
    // batch stopped at the DONE token and not at its limit.
    ASSERT_EQ(try_next_result_rows(stream, batch, kRows + 1), kRows);
    std::vector<std::string> seen;
    for (const TokenRow& taken : batch.taken()) {
      seen.push_back(item_text(ResultItem(ResultRow{batch.columns, taken.data, batch.result_index})));
    }
    EXPECT_EQ(seen, want);
    // After the batch only the end may remain; a row left behind or given twice would appear here.
    EXPECT_EQ(connection.run(all_items_in_place(stream)), (std::vector<std::string>{"end"}));
  }
}

TEST(ResultStream, TheEndIsGivenAgainWithoutReading) {
  ResultConnection connection;
  connection.send_answer(cat({colmetadata({int_column("id")}), done(kDoneCount, 0)}), 4088);
  ResultStream stream = connection.stream();
  EXPECT_EQ(connection.run(all_items(stream)), (std::vector<std::string>{"set 0 [id:Int4]", "end"}));
  // The next answer is already on the wire; the finished stream must leave it there.
  connection.send_answer(cat({colmetadata({int_column("x")}), done(kDoneCount, 0)}), 4088);
  // Had the finished stream read on, it would have given "set 0 [x:Int4]" here; the different
  // column name tells the two answers apart.
  EXPECT_EQ(connection.run(all_items(stream)), (std::vector<std::string>{"end"}));
  // A new stream on the same connection finds the second answer whole, which proves that the
  // finished one took none of it.
  ResultStream next = connection.stream();
  EXPECT_EQ(connection.run(all_items(next)), (std::vector<std::string>{"set 0 [x:Int4]", "end"}));
}

TEST(ResultStream, ARowBeforeAnyColumnListIsRefusedAtEachLayer) {
  // The same bytes are refused with two different messages below, depending on whether the
  // connection's context already holds metadata.
  const Bytes stray = cat({row({int_value(7)}), done(kDoneCount, 1)});
  {
    // A fresh connection has no metadata to read the row with: the token stream refuses it.
    ResultConnection connection;
    connection.send_answer(stray, 4088);
    ResultStream stream = connection.stream();
    EXPECT_EQ(connection.run(all_items(stream)),
              (std::vector<std::string>{"error Protocol error: ROW token arrived before any COLMETADATA"}));
  }
  // The connection kept an earlier answer's metadata, so the row decodes; this answer's stream has
  // no column list for it.
  ResultConnection connection;
  // This answer has no rows; its purpose is to leave an int column list in the connection's
  // context, so that the stray row can be decoded afterwards.
  connection.send_answer(cat({colmetadata({int_column("id")}), done(kDoneCount, 0)}), 4088);
  ResultStream first = connection.stream();
  EXPECT_EQ(connection.run(all_items(first)), (std::vector<std::string>{"set 0 [id:Int4]", "end"}));
  connection.send_answer(stray, 4088);
  ResultStream second = connection.stream();
  EXPECT_EQ(connection.run(all_items(second)),
            (std::vector<std::string>{"error Protocol error: ROW token arrived before any column metadata"}));
  connection.send_answer(stray, 4088);
  // The batch path has to refuse the row as well, rather than hand it out in a batch without
  // columns.
  ResultStream batched = connection.stream();
  EXPECT_EQ(connection.run(all_items_in_batches(batched, 8)),
            (std::vector<std::string>{"error Protocol error: ROW token arrived before any column metadata"}));
  // Skipping to the first result set drops such a row silently.
  connection.send_answer(cat({stray, colmetadata({int_column("id")}), row({int_value(8)}), done(kDoneCount, 1)}), 4088);
  ResultStream third = connection.stream();
  const auto skipped = connection.run(skip_to_first_result_set(third));
  EXPECT_TRUE(skipped.has_value()) << skipped.error().display();
  // The dropped row does not count as a result set: the first real column list still gets index 0,
  // and the row with 7 never appears.
  EXPECT_EQ(connection.run(all_items(third)),
            (std::vector<std::string>{"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(8))]", "end"}));
}

// The skip succeeds both at a column list, which it leaves for the next read to deliver, and at an
// end without one. It returns an error only if the answer fails before any column list, and the
// next read then gives that same error again.
TEST(SkipToFirstResultSet, StopsAtTheFirstColumnListOrTheEnd) {
  struct Case {
    std::string what;
    Bytes answer;
    std::string skip;                // "ok" or the error
    std::vector<std::string> after;  // next_result_item after the skip
  };
  const Bytes ids = colmetadata({int_column("id")});
  // The first two cases start with the same server error. Followed by a result set, the skip gives
  // "ok" and the error waits until after the rows; with nothing after it, the skip itself reports
  // the error.
  const std::vector<Case> cases = {
      {"a failing first statement, then a result set: the error comes at the end",
       cat({error_token(208, "Invalid object name 't'."), done(kDoneError | 1, 0), ids, row({int_value(5)}),
            done(kDoneCount, 1)}),
       "ok",
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(5))]", "error " + kServerError}},
      {"a single failing statement: the error, and the same error on the next read",
       cat({error_token(208, "Invalid object name 't'."), done(kDoneError, 0)}), "error " + kServerError,
       {"error " + kServerError}},
      {"no result set", cat({info_token("changed"), done(0, 0)}), "ok", {"end"}},
      {"tokens before the first column list are dropped",
       cat({env_database("b", "a"), done_in_proc(), ids, done(kDoneCount, 0)}), "ok", {"set 0 [id:Int4]", "end"}},
      {"a decoding error is kept for the next read", cat({done_in_proc(), {0x00}}),
       "error Protocol error: invalid token type 0", {"error Protocol error: invalid token type 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t slice : {std::size_t{4088}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message() << "packets of " << slice);
      ResultConnection connection;
      ResultStream stream = connection.answered(c.answer, slice);
      const auto skipped = connection.run(skip_to_first_result_set(stream));
      EXPECT_EQ(skipped ? std::string("ok") : "error " + skipped.error().display(), c.skip);
      EXPECT_EQ(connection.run(all_items(stream)), c.after);
    }
  }
}

// The far end's steps: time passes, then bytes arrive.
struct PeerStep {
  std::chrono::milliseconds pause;
  Bytes bytes;
};

// `items` also covers the reads after a time-out, which is why those cases list the time-out and
// then "end".
struct DeadlineCase {
  std::string what;
  std::optional<std::chrono::nanoseconds> bound;
  std::vector<PeerStep> steps;
  std::vector<std::string> items;
  bool out_of_sync;
  // The steps whose bytes went out: a wait that times out ends at its deadline, not when the
  // bytes after it arrive.
  std::size_t steps_sent;
};

TEST(ResultStream, EachWaitForTheNextTokenIsBoundedByTheCommandDeadline) {
  // Each packet holds one token or a part of one, and only `end` is marked last, so the client
  // sees one long message whose pieces arrive at chosen times.
  const Bytes meta = packet(colmetadata({int_column("id")}), false);
  const Bytes row1 = packet(row({int_value(1)}), false);
  const Bytes row2 = packet(row({int_value(2)}), false);
  const Bytes end = packet(done(kDoneCount, 2), true);
  const Bytes row2_token = row({int_value(2)});
  // The cut comes after the token byte and the value's length byte, so the packet is complete
  // while the row still lacks its four value bytes.
  const Bytes row2_first = packet(Bytes(row2_token.begin(), row2_token.begin() + 2), false);
  const Bytes row2_rest = packet(Bytes(row2_token.begin() + 2, row2_token.end()), false);
  const std::string timeout =
      "error An error occurred during the attempt of performing I/O: the server did not send the next part of the "
      "command result within 300ms (it may have stalled, or be responding too slowly for the configured bound); the "
      "connection is now out of sync and must be dropped. Adjust the bound with `Config::command_timeout`, or pass "
      "`None` to wait indefinitely.";
  const std::vector<std::string> all = {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]",
                                        "row 0 of 1 columns [I32(Some(2))]", "end"};
  // In the third case row 1 arrives at 200 ms, which puts the next deadline at 500 ms. Half a row
  // at 400 ms does not move it, so the wait fails when the clock goes to 600 ms, before the rest
  // is sent: three steps went out.
  const std::vector<DeadlineCase> cases = {
      {"a token every 0.2 s under 0.3 s", 300ms,
       {{0ms, meta}, {200ms, row1}, {200ms, row2}, {200ms, end}}, all, false, 4},
      {"one pause of 0.4 s", 300ms,
       {{0ms, meta}, {200ms, row1}, {400ms, row2}, {0ms, end}},
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", timeout, "end"}, true, 2},
      {"the bound restarts with a token, not with a packet", 300ms,
       {{0ms, meta}, {200ms, row1}, {200ms, row2_first}, {200ms, row2_rest}, {0ms, end}},
       {"set 0 [id:Int4]", "row 0 of 1 columns [I32(Some(1))]", timeout, "end"}, true, 3},
      {"no bound waits as long as the server takes", std::nullopt,
       {{0ms, meta}, {3'600'000ms, row1}, {3'600'000ms, row2}, {0ms, end}}, all, false, 4},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResultConnection connection;
    // Only the request is sent here; the answer's packets go out one at a time in the loop,
    // between moves of the clock.
    connection.request();
    ResultStream stream = connection.stream(c.bound);
    std::optional<std::vector<std::string>> seen;
    asio::co_spawn(connection.io(), [&]() -> asio::awaitable<void> { seen = co_await all_items(stream); },
                   asio::detached);
    // Lets the reader start and park in its first wait before the clock moves, so that the first
    // bound is counted from the beginning.
    connection.io().poll();
    std::size_t sent_steps = 0;
    for (const PeerStep& step : c.steps) {
      if (seen) break;
      // The clock moves and the reader is polled before the step's bytes are sent. A deadline
      // passed during the pause therefore fires first, and `sent_steps` shows that the wait ended
      // without those bytes.
      connection.clock().advance(step.pause);
      connection.io().restart();
      connection.io().poll();
      if (seen) break;
      connection.send(step.bytes);
      ++sent_steps;
      connection.io().restart();
      connection.io().poll();
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(sent_steps, c.steps_sent);
    // The stream's items to its end; after the time-out the next read ends it.
    std::vector<std::string> items = *seen;
    // A time-out stops the first reading with an error line, so the same stream is read again to
    // show that it then gives the end instead of waiting anew.
    if (items.back() != "end") {
      auto more = connection.run(all_items(stream));
      items.insert(items.end(), more.begin(), more.end());
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(*connection.transport().guards().out_of_sync, c.out_of_sync);
    if (c.out_of_sync) {
      // Once the flag is set, the transport refuses to send anything further, since the rest of
      // the abandoned answer could otherwise be taken for the reply to a new request.
      auto sent = connection.run(connection.transport().send_message(PacketHeader{}, EncodedMessage{}));
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().display(), "Protocol error: " + std::string(kOutOfSyncRefusal));
    }
  }
}

}  // namespace result_stream_test
}  // namespace tesmark
