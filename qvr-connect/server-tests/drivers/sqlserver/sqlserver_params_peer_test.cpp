// The connector's typed values, bound for SQL Server, travel to the scripted peer (whose decoder
// shares no code with the client) and are logged there as the values the user gave.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/sqlserver/sqlserver_values.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/client/run_query.hpp"

namespace qvr::connect {
namespace sqlserver_params_peer_test {
namespace asio = boost::asio;
using tabrix::core::NaiveDateTime;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TempFolder;

// Drives op to its end on the calling thread by pumping io in slices of at most 200 ms, then hands
// back its value. The result crosses over in an optional, so T needs no default constructor. An
// exception thrown inside op is dropped by detached, leaves out empty and shows as the time-out
// error.
template <typename T>
T params_peer_run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out && std::chrono::steady_clock::now() < limit) {
    // An io_context that runs out of work stops, and a stopped one runs nothing until it is
    // restarted.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(200));
  }
  if (!out) throw std::runtime_error("the peer did not answer");
  return std::move(*out);
}

NaiveDateTime params_at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ns) {
  return NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

TEST(SqlServerParamsPeer, EveryValueKindArrivesAsGiven) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  // The script and config.encryption below must agree: both rule encryption out, so the login and
  // the RPC travel without TLS.
  TdsPeer peer(folder.write("params.json", R"({"version": 1, "encryption": "NotSupported"})"));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(peer.host()), peer.port()));
  tesmark::Config config;
  config.host = "localhost";
  config.port = peer.port();
  config.encryption = tesmark::EncryptionMode::NotSupported;
  config.sign_in = tesmark::SqlServerLogin{"reader", platform::SecretBytes(std::string_view("secret"))};
  auto connection = params_peer_run(io, tesmark::establish_connection(std::move(config), std::move(socket)));
  ASSERT_TRUE(connection.has_value()) << connection.error().display();

  // Several values test the limits of their types. Of 123'456'789 ns the server's seven digits
  // keep .1234567, and 999'999'999 ns is cut to .9999999 rather than rounded up into the next day.
  // The offset of -3'599 s becomes -59 whole minutes, so 23:30 UTC is logged as 22:31 -00:59.
  const SourceValue values[] = {
      std::string("Zo\xC3\xAB"),
      std::int64_t{7},
      Decimal::parse("-79228162514264337593543950.335").value(),
      0.25,
      false,
      SourceDate{params_at(1, 1, 1, 0, 0, 0, 0)},
      params_at(2024, 5, 6, 7, 8, 9, 123'456'789),
      SourceDateTimeOffset{tabrix::core::UtcDateTime(params_at(2024, 1, 1, 23, 30, 0, 0)), -3'599},
      SourceTime{86'399, 999'999'999},
      SourceGuid{{0x6F, 0x96, 0x19, 0xFF, 0x8B, 0x86, 0xD0, 0x11, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}},
  };
  tesmark::Query query{"SELECT 1", {}};
  // Binding appends in array order, which is the order the expected log below relies on.
  for (const SourceValue& value : values) bind_param_value(query.values, value);
  auto stream = params_peer_run(io, tesmark::run_query(std::move(query), *connection));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ASSERT_TRUE(peer.wait_for("rpc"));
  // The first two RPC parameters are the statement and its declarations, so the slice starts at
  // the first bound value. The GUID must read back with its sixteen bytes in the order given
  // above.
  EXPECT_EQ(peer.select("[[p['type']['name'], p['value']] for e in events if e['event'] == 'rpc' for p in "
                        "e['params'][2:]]"),
            "[[\"NVARCHAR\",\"Zoë\"],[\"INTN\",7],[\"NUMERICN\",\"-79228162514264337593543950.335\"],"
            "[\"FLTN\",0.25],[\"BITN\",false],[\"DATEN\",\"0001-01-01\"],"
            "[\"DATETIME2N\",\"2024-05-06 07:08:09.1234567\"],"
            "[\"DATETIMEOFFSETN\",\"2024-01-01 22:31:00.0000000 -00:59\"],[\"TIMEN\",\"23:59:59.9999999\"],"
            "[\"GUID\",\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"]]");
}

}  // namespace sqlserver_params_peer_test
}  // namespace qvr::connect
