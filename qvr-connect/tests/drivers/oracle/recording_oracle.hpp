#pragma once
// An Oracle client that answers from a script and writes down every call it is made, for the tests
// of the Oracle driver: what the driver sends, in which order, and what it does with each answer.
//
// A script answers a query or a statement by its exact SQL text; anything unscripted succeeds with
// no rows and no affected rows. A cell of `kUnreadableCell` is one the client cannot write as text:
// reading it throws. Calls may come from any pool thread; the record is read once they ended.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "qvr-connect/drivers/oracle/oracle_binding.hpp"

namespace qvr::connect::oracle_test {

inline const std::string kUnreadableCell = "<unreadable>";

/// A file of a wallet folder as the client found it when it connected.
struct WalletFile {
  std::string name;
  std::string content;
  unsigned mode = 0;  ///< permission bits
  friend bool operator==(const WalletFile&, const WalletFile&) = default;
};

struct ScriptedQuery {
  std::vector<std::vector<std::optional<std::string>>> rows = {};
  std::optional<OracleClientError> error = {};        ///< the query itself fails
  std::optional<std::size_t> fetch_fails_after = {};  ///< rows fetched before a fetch fails
};

struct ScriptedStatement {
  std::uint64_t affected = 0;
  std::optional<OracleClientError> error = {};
  bool throws = false;  ///< the client answers outside what the driver handles
};

struct OracleScript {
  std::optional<OracleClientError> connect_error = {};
  std::map<std::string, ScriptedQuery> queries = {};
  std::map<std::string, ScriptedStatement> statements = {};
  std::optional<OracleClientError> commit_error = {};
  std::optional<OracleClientError> rollback_error = {};
  /// The address every connection says it reached; none when the client cannot tell.
  std::optional<boost::asio::ip::address> peer = boost::asio::ip::make_address("10.1.2.3");
  /// How the first connects fail, in order; the later ones answer as `connect_error` says.
  std::vector<OracleClientError> failed_connects = {};
};

class RecordingOracle final : public OracleBinding, public std::enable_shared_from_this<RecordingOracle> {
 public:
  explicit RecordingOracle(OracleScript script = {}) : script_(std::move(script)) {}

  std::expected<std::unique_ptr<OracleConnection>, OracleClientError> connect(std::string_view user,
                                                                              const platform::SecretBytes& password,
                                                                              std::string_view connect_string) override;

  /// Every call so far, one line each.
  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard held(mutex_);
    return calls_;
  }
  /// The rows the driver fetched, over every query.
  [[nodiscard]] std::size_t fetches() const {
    const std::lock_guard held(mutex_);
    return fetches_;
  }
  /// The wallet folder's files at the connect, by name; none when the connect string named none.
  [[nodiscard]] std::optional<std::vector<WalletFile>> wallet_at_connect() const {
    const std::lock_guard held(mutex_);
    return wallet_;
  }
  /// The wallet folder's permission bits at the connect.
  [[nodiscard]] unsigned wallet_mode_at_connect() const {
    const std::lock_guard held(mutex_);
    return wallet_mode_;
  }

  void note(std::string call) {
    const std::lock_guard held(mutex_);
    calls_.push_back(std::move(call));
  }
  void note_fetch() {
    const std::lock_guard held(mutex_);
    ++fetches_;
  }
  [[nodiscard]] const OracleScript& script() const noexcept { return script_; }

 private:
  void look_at_wallet(std::string_view connect_string);

  OracleScript script_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::size_t fetches_ = 0;
  std::size_t connects_ = 0;
  std::optional<std::vector<WalletFile>> wallet_;
  unsigned wallet_mode_ = 0;
};

inline std::string binds_text(const std::vector<OracleBind>& binds) {
  std::string out;
  for (const OracleBind& bind : binds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={}", bind.name, bind.value ? "'" + *bind.value + "'" : std::string("NULL"));
  }
  return "[" + out + "]";
}

class RecordingCursor final : public OracleCursor {
 public:
  RecordingCursor(std::shared_ptr<RecordingOracle> oracle, ScriptedQuery query)
      : oracle_(std::move(oracle)), query_(std::move(query)) {}
  std::expected<bool, OracleClientError> fetch() override {
    if (query_.fetch_fails_after && next_ == *query_.fetch_fails_after) {
      return std::unexpected(OracleClientError{"ORA-03113: end-of-file on communication channel", 3113});
    }
    if (next_ >= query_.rows.size()) return false;
    oracle_->note_fetch();
    row_ = next_++;
    return true;
  }
  std::size_t column_count() const override { return query_.rows[row_].size(); }
  std::optional<std::string> column_text(std::size_t column) const override {
    const std::optional<std::string>& cell = query_.rows[row_].at(column);
    if (cell == kUnreadableCell) throw std::runtime_error("DPI-1043: invalid number");
    return cell;
  }

 private:
  std::shared_ptr<RecordingOracle> oracle_;
  ScriptedQuery query_;
  std::size_t next_ = 0;
  std::size_t row_ = 0;
};

class RecordingConnection final : public OracleConnection {
 public:
  explicit RecordingConnection(std::shared_ptr<RecordingOracle> oracle) : oracle_(std::move(oracle)) {}
  ~RecordingConnection() override { oracle_->note("close"); }

  std::expected<std::uint64_t, OracleClientError> execute(std::string_view sql,
                                                          const std::vector<OracleBind>& binds) override {
    oracle_->note(fmt::format("execute {}{}", sql, binds.empty() ? "" : " " + binds_text(binds)));
    const auto found = oracle_->script().statements.find(std::string(sql));
    if (found == oracle_->script().statements.end()) return 0;
    if (found->second.throws) throw std::logic_error("unexpected answer");
    if (found->second.error) return std::unexpected(*found->second.error);
    return found->second.affected;
  }
  std::expected<std::unique_ptr<OracleCursor>, OracleClientError> query(std::string_view sql,
                                                                        const std::vector<OracleBind>& binds) override {
    oracle_->note(fmt::format("query {}{}", sql, binds.empty() ? "" : " " + binds_text(binds)));
    const auto found = oracle_->script().queries.find(std::string(sql));
    ScriptedQuery query = found == oracle_->script().queries.end() ? ScriptedQuery{} : found->second;
    if (query.error) return std::unexpected(*query.error);
    return std::make_unique<RecordingCursor>(oracle_, std::move(query));
  }
  std::expected<void, OracleClientError> commit() override {
    oracle_->note("commit");
    if (oracle_->script().commit_error) return std::unexpected(*oracle_->script().commit_error);
    return {};
  }
  std::expected<void, OracleClientError> rollback() override {
    oracle_->note("rollback");
    if (oracle_->script().rollback_error) return std::unexpected(*oracle_->script().rollback_error);
    return {};
  }
  std::optional<boost::asio::ip::address> peer_address() const override { return oracle_->script().peer; }

 private:
  std::shared_ptr<RecordingOracle> oracle_;
};

inline std::expected<std::unique_ptr<OracleConnection>, OracleClientError> RecordingOracle::connect(
    std::string_view user, const platform::SecretBytes& password, std::string_view connect_string) {
  note(fmt::format("connect {}/{}@{}", user, password.view(), connect_string));
  look_at_wallet(connect_string);
  {
    const std::lock_guard held(mutex_);
    if (connects_ < script_.failed_connects.size()) return std::unexpected(script_.failed_connects[connects_++]);
  }
  if (script_.connect_error) return std::unexpected(*script_.connect_error);
  return std::make_unique<RecordingConnection>(shared_from_this());
}

inline void RecordingOracle::look_at_wallet(std::string_view connect_string) {
  constexpr std::string_view kKey = "&wallet_location=";
  const std::size_t at = connect_string.find(kKey);
  if (at == std::string_view::npos) return;
  const std::filesystem::path folder(std::string(connect_string.substr(at + kKey.size())));
  std::vector<WalletFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info{};
    ::lstat(entry.path().c_str(), &info);
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    files.push_back({entry.path().filename().string(), content.str(), static_cast<unsigned>(info.st_mode & 07777)});
  }
  struct stat info{};
  ::lstat(folder.c_str(), &info);
  const std::lock_guard held(mutex_);
  wallet_ = std::move(files);
  wallet_mode_ = static_cast<unsigned>(info.st_mode & 07777);
}

}  // namespace qvr::connect::oracle_test
