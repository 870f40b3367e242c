#pragma once
// What the Oracle driver's tests open sessions with: a runtime and its pool, a temporary folder of
// the test's own for the wallets, wallet names drawn from fixed bytes, and a record of the
// service "ORCLPDB1" on db1 signing in as scott.

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/random.hpp"
#include "qvr-connect/drivers/oracle/oracle_session.hpp"
#include "recording_oracle.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::connect::oracle_test {

/// Gives the same byte every time: the wallet folder's name is then known beforehand.
class FixedTokens final : public platform::TokenSource {
 public:
  explicit FixedTokens(std::uint8_t byte) : byte_(byte) {}
  void fill(std::span<std::uint8_t> out) override { std::memset(out.data(), byte_, out.size()); }

 private:
  std::uint8_t byte_;
};

/// The folder name zero bytes give: a version-4 UUID of zeros.
inline const std::string kZeroWalletName = "qvr-wallet-00000000000040008000000000000000";

inline tabrix::core::Connection oracle_record() {
  tabrix::core::Connection c;
  c.settings.source_type = tabrix::core::SourceType::Oracle;
  c.settings.host = "db1";
  c.settings.database = "ORCLPDB1";
  c.credential = tabrix::core::PasswordCredential{"scott"};
  return c;
}

inline std::span<const std::uint8_t> secret_of(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// The pool goes before the io_context its calls finish on.
struct OracleBed {
  boost::asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  tabrix::core::test::TempFolder temp;
  std::shared_ptr<RecordingOracle> oracle = std::make_shared<RecordingOracle>();
  std::string password = "tiger";

  OracleOpenOptions options() {
    return {.pool = pool, .binding = oracle, .temporary_folder = temp.path(), .names = std::make_shared<FixedTokens>(0), .addresses = {}};
  }
  std::expected<std::unique_ptr<OracleSession>, ConnectorError> open(const tabrix::core::Connection& record,
                                                                     bool writes_allowed = false) {
    return tabrix::store::test::run_on(io, open_oracle_session(record, secret_of(password), writes_allowed, options()));
  }
  std::unique_ptr<OracleSession> session(bool writes_allowed = false) {
    auto opened = open(oracle_record(), writes_allowed);
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return tabrix::store::test::run_on(io, std::move(a));
  }
  /// Waits until every call handed to the pool has run: what a dropped session left there too.
  void drain_pool() { pool = std::make_shared<platform::BlockingPool>(2); }
};

}  // namespace qvr::connect::oracle_test
