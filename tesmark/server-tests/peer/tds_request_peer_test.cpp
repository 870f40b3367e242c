// Parameterised statements and table-valued parameters against the scripted peer, whose decoder
// shares no code with ours: what the peer logs it read from each procedure call is what was bound.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_io.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/client/operations.hpp"
#include "tesmark/client/run_query.hpp"
#include "tesmark/tds/codec/table_valued_parameter.hpp"

namespace tds_request_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using namespace tesmark;

// Each test drives the real client over a loopback-style TCP session and then asks the peer's
// event log what arrived. The fixture signs in once per test, queries run to completion one at a
// time on that single connection, and the log numbers the calls from 0 in the order they were
// sent. Calls therefore have to be counted, refused ones included, when an expectation picks one
// out. The script here answers only two statements with rows or an error; the tests also send
// SELECT 1, which it does not list, and get an answer without result sets.
constexpr std::string_view kRequestConversation = R"({
  "version": 1,
  "encryption": "NotSupported",
  "statements": [
    {"text": "SELECT v FROM missing", "rpc": true,
     "answer": [{"token": "ERROR", "number": 208, "class": 16, "message": "Invalid object name 'missing'."},
                {"token": "DONE", "status": 2}]},
    {"text": "SELECT @P1 AS v", "rpc": true,
     "answer": [{"token": "COLMETADATA", "columns": [{"name": "v", "type": "int"}]},
                {"token": "ROW", "values": [41]}, {"token": "DONE", "status": 16, "rows": 1}]}
  ]
})";

// Runs one asynchronous operation to its end so that a test can read like blocking code. The
// optional serves both as the place for the result and as the signal to stop running the
// io_context, so T needs no default constructor.
template <typename T>
T request_run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  // The lambda itself is passed, not the awaitable it would return, so asio keeps the closure
  // alive while the coroutine is suspended.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  // Without the throw, an operation that never finished would leave out empty and the dereference
  // below would be undefined.
  if (!tds_peer_io::run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("the peer did not answer");
  return std::move(*out);
}

class RequestPeer : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp, like the failed ASSERT further down, keeps the test body from running, so
    // the bodies can dereference connection_ without checking it.
    if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
    peer_ = std::make_unique<TdsPeer>(folder_.write("requests.json", kRequestConversation));
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address(peer_->host()), peer_->port()));
    Config config;
    config.host = "localhost";
    config.port = peer_->port();
    // Has to agree with the encryption value in the script above.
    config.encryption = EncryptionMode::NotSupported;
    config.sign_in = SqlServerLogin{"reader", qvr::platform::SecretBytes(std::string_view("secret"))};
    auto connected = request_run(io_, establish_connection(std::move(config), std::move(socket)));
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    connection_.emplace(std::move(*connected));
  }

  /// The peer's reading of the n-th procedure call: [name, type name, value] per parameter.
  std::string logged_params(int n) {
    // n counts from 0, so call n exists only once n + 1 rpc events are logged; selecting earlier
    // could index past the list. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_TRUE(peer_->wait_for("rpc", static_cast<std::size_t>(n + 1)));
    return peer_->select(fmt::format(
        "[[p['name'], p['type']['name'], p['value']] for p in [e for e in events if e['event'] == 'rpc'][{}]['params']]",
        n));
  }

  std::expected<ResultStream, TdsError> query(std::string text, std::vector<ColumnValue> values) {
    return request_run(io_, run_query(Query{std::move(text), std::move(values)}, *connection_));
  }

  // Members are destroyed in reverse order: the connection goes before the io_context its socket
  // belongs to, and the peer before the folder holding its script.
  TempFolder folder_;
  std::unique_ptr<TdsPeer> peer_;
  asio::io_context io_;
  std::optional<Connection> connection_;
};

// Bytes are given in the order the GUID is printed: 6F 96 19 FF comes back as 6F9619FF. The copy
// has no bounds check, so the list must not be longer than the bytes of a Guid.
Guid guid_of(std::initializer_list<std::uint8_t> bytes) {
  Guid g;
  std::copy(bytes.begin(), bytes.end(), g.bytes.begin());
  return g;
}

TEST_F(RequestPeer, EveryBoundKindAndItsNullReachThePeerAsBound) {
  // Dates count days from 0001-01-01, so 730,179 is 2000-03-01. Times count units of 10^-scale
  // seconds: 256,891,234,567 at scale 7 is 25,689.1234567 s, or 07:08:09.1234567. The offset value
  // holds UTC, so 12:00 with 330 minutes is logged as 17:30 +05:30.
  const std::vector<ColumnValue> values{
      ColumnValue::of(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80")),
      ColumnValue::of<std::int64_t>(-5'000'000'000),
      ColumnValue::of(Numeric{-12345, 3}),
      ColumnValue::of(1.5),
      ColumnValue::of(true),
      ColumnValue::of(Date{730'179}),
      ColumnValue::of(DateTime2{Date{739'011}, Time{256'891'234'567, 7}}),
      ColumnValue::of(DateTimeOffset{DateTime2{Date{738'886}, Time{432'000'000'000, 7}}, 330}),
      ColumnValue::of(Time{863'999'999'999, 7}),
      ColumnValue::of(guid_of({0x6F, 0x96, 0x19, 0xFF, 0x8B, 0x86, 0xD0, 0x11, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9,
                               0x64, 0xFF})),
      ColumnValue::of(std::string(5'000, 'w')),
      ColumnValue::null<std::string>(),
      ColumnValue::null<std::int64_t>(),
      ColumnValue::null<Numeric>(),
      ColumnValue::null<double>(),
      ColumnValue::null<bool>(),
      ColumnValue::null<Date>(),
      ColumnValue::null<DateTime2>(),
      ColumnValue::null<DateTimeOffset>(),
      ColumnValue::null<Time>(),
      ColumnValue::null<Guid>(),
  };
  auto stream = query("SELECT 1", values);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // Some declarations depend on the value: -12345 at scale 3 has five digits, giving numeric(5,3),
  // and 5,000 characters pass the 4,000 limit, giving nvarchar(max). A null has no digits or
  // length to measure, so it gets plain numeric or nvarchar(4000).
  const std::string declaration =
      "@P1 nvarchar(4000),@P2 bigint,@P3 numeric(5,3),@P4 float(53),@P5 bit,@P6 date,@P7 datetime2,"
      "@P8 datetimeoffset,@P9 time,@P10 uniqueidentifier,@P11 nvarchar(max),@P12 nvarchar(4000),@P13 bigint,"
      "@P14 numeric,@P15 float(53),@P16 bit,@P17 date,@P18 datetime2,@P19 datetimeoffset,@P20 time,"
      "@P21 uniqueidentifier";
  // The statement and its declarations travel as the first two parameters, ahead of the bound
  // values. Null integers, floats, bits and GUIDs keep their own wire type, while the other nulls
  // go out as NULLTYPE and have their type only in the declaration.
  const std::string expected =
      "[[\"stmt\",\"NVARCHAR\",\"SELECT 1\"],[\"params\",\"NVARCHAR\",\"" + declaration +
      "\"],[\"@P1\",\"NVARCHAR\",\"héllo 😀\"],[\"@P2\",\"INTN\",-5000000000],[\"@P3\",\"NUMERICN\",\"-12.345\"],"
      "[\"@P4\",\"FLTN\",1.5],[\"@P5\",\"BITN\",true],[\"@P6\",\"DATEN\",\"2000-03-01\"],"
      "[\"@P7\",\"DATETIME2N\",\"2024-05-06 07:08:09.1234567\"],"
      "[\"@P8\",\"DATETIMEOFFSETN\",\"2024-01-02 17:30:00.0000000 +05:30\"],"
      "[\"@P9\",\"TIMEN\",\"23:59:59.9999999\"],[\"@P10\",\"GUID\",\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"],"
      "[\"@P11\",\"NVARCHAR\",\"" + std::string(5'000, 'w') + "\"],"
      "[\"@P12\",\"NULLTYPE\",null],[\"@P13\",\"INTN\",null],[\"@P14\",\"NULLTYPE\",null],[\"@P15\",\"FLTN\",null],"
      "[\"@P16\",\"BITN\",null],[\"@P17\",\"NULLTYPE\",null],[\"@P18\",\"NULLTYPE\",null],"
      "[\"@P19\",\"NULLTYPE\",null],[\"@P20\",\"NULLTYPE\",null],[\"@P21\",\"GUID\",null]]";
  EXPECT_EQ(logged_params(0), expected);
  // The single entry also proves that the query made exactly one procedure call.
  EXPECT_EQ(peer_->select("[[e['proc_id'], e['option_flags'], e['transaction_descriptor']] for e in events if "
                          "e['event'] == 'rpc']"),
            "[[10,0,0]]");
}

TEST_F(RequestPeer, StatementsWithoutValuesWithRowsAndRefusedBeforeRows) {
  auto bare = query("SELECT 1", {});
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  // Two layers are checked: the outer one says reading did not fail, the inner one is empty when
  // the stream has ended.
  auto end = request_run(io_, next_result_item(*bare));
  ASSERT_TRUE(end.has_value()) << end.error().display();
  EXPECT_FALSE(end->has_value()) << "an answer without result sets ends at once";
  EXPECT_EQ(logged_params(0), "[[\"stmt\",\"NVARCHAR\",\"SELECT 1\"],[\"params\",\"NVARCHAR\",\"\"]]");

  auto refused = query("SELECT v FROM missing", {});
  // The ERROR comes before any result set, so run_query itself fails and there is no stream to
  // read.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TdsError::Kind::Server);
  ASSERT_TRUE(refused.error().token().has_value());
  EXPECT_EQ(refused.error().token()->code, 208U);

  // The connection is still usable, and the stream stands at the result set.
  auto rows = query("SELECT @P1 AS v", {ColumnValue::of<std::int32_t>(41)});
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto sets = request_run(io_, collect_result_sets(*rows));
  ASSERT_TRUE(sets.has_value()) << sets.error().display();
  ASSERT_EQ(sets->size(), 1U);
  ASSERT_EQ(sets->front().size(), 1U);
  EXPECT_EQ(sets->front().front().data, std::vector{ColumnValue::of<std::int32_t>(41)});
  // Index 2, because the refused statement was a call too. INTN also carried the bigint in the
  // test above, so it is the declaration that shows the 32-bit type was kept.
  EXPECT_EQ(logged_params(2),
            "[[\"stmt\",\"NVARCHAR\",\"SELECT @P1 AS v\"],[\"params\",\"NVARCHAR\",\"@P1 int\"],[\"@P1\",\"INTN\",41]]");
}

// The name stays unset, which the peer logs as "", and the Nullable flag shows up as 1.
MetaDataColumn tvp_column(ColumnType type) {
  MetaDataColumn column;
  column.base.flags = column_flag::Nullable;
  column.base.ty = std::move(type);
  return column;
}

TEST_F(RequestPeer, ATableValuedParameterReachesThePeerRowByRow) {
  // Cells follow the column order. Numeric{-5, 0} has a smaller scale than its column's 2 and must
  // arrive rescaled as -5.00; Time{1, 7} is a single 100 ns tick, the smallest step the column can
  // hold.
  TableValuedParameter table{
      "dbo",
      "Lines",
      std::vector{tvp_column(VarLenContext{VarLenCode::Intn, 4, std::nullopt}),
                  tvp_column(VarLenContext{VarLenCode::NVarchar, 100, Collation{0x00D00409, 0x34}}),
                  tvp_column(VarLenSizedPrecision{VarLenCode::Decimaln, 9, 18, 2}),
                  tvp_column(VarLenContext{VarLenCode::Datetime2, 7, std::nullopt})},
      {{ColumnValue::of<std::int32_t>(1), ColumnValue::of(std::string("first")), ColumnValue::of(Numeric{1234, 2}),
        ColumnValue::of(DateTime2{Date{739'011}, Time{1, 7}})},
       {ColumnValue::null<std::int32_t>(), ColumnValue::null<std::string>(), ColumnValue::of(Numeric{-5, 0}),
        ColumnValue::null<DateTime2>()}}};
  std::vector<RpcParameter> leading;
  leading.push_back(RpcParameter{"@lines", 0, std::move(table)});
  RpcProcedure procedure = std::string("dbo.take_lines");
  std::vector<ColumnValue> none;
  auto sent = request_run(io_, send_rpc(*connection_, std::move(procedure), std::move(leading), std::move(none)));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // A finished send only means the bytes were written, so the log is read after the peer reports
  // the call.
  ASSERT_TRUE(peer_->wait_for("rpc"));
  EXPECT_EQ(peer_->select("[[e['proc_name'], p['name'], p['type']['schema'], p['type']['type_name'], "
                          "[[c['flags'], c['type']['name'], c['name']] for c in p['type']['columns']], p['value']] "
                          "for e in events if e['event'] == 'rpc' for p in e['params']]"),
            "[[\"dbo.take_lines\",\"@lines\",\"dbo\",\"Lines\",[[1,\"INTN\",\"\"],[1,\"NVARCHAR\",\"\"],"
            "[1,\"DECIMALN\",\"\"],[1,\"DATETIME2N\",\"\"]],"
            "[[1,\"first\",\"12.34\",\"2024-05-06 00:00:00.0000001\"],[null,null,\"-5.00\",null]]]]");
}

}  // namespace tds_request_peer
