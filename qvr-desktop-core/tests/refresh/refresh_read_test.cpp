// The refresh read before it reaches a database: which bindings still are a kept copy of a database
// read, refusals before any credential lookup or request, which credentials are looked up, and
// the password wiped however the read ends, a read dropped while it waits on the source included.
#include "qvr-desktop-core/refresh/refresh_read.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host_resolver.hpp"
#include "platform/random.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace refresh_read_test {
namespace {

namespace core = tabrix::core;

// The same id is listed by the spy host, owns the test connection and is passed to every read, so
// the three must change together.
constexpr std::uint64_t kLibrary = 7;
// Both the release log and the check on error messages search for this text, so it has to stay
// distinctive enough not to turn up by chance in a buffer or message that has nothing to do with
// the password.
constexpr std::string_view kPassword = "pw-4f1c9e27-refresh";

/// A host whose port and key tell whether a client of the local API was made.
class RefreshSpyHost final : public LibraryHost {
 public:
  explicit RefreshSpyHost(std::shared_ptr<tabrix::engine::Engine> engine) : engine_(std::move(engine)) {}
  [[nodiscard]] std::vector<std::uint64_t> list_open_libraries() const override { return {kLibrary}; }
  [[nodiscard]] std::optional<std::filesystem::path> open_library_folder(std::uint64_t) const override {
    return std::nullopt;
  }
  boost::asio::awaitable<std::expected<qvr::desktop::LibraryLocation, connect::CmdError>> open_library(
      std::string, std::filesystem::path, std::uint64_t) override {
    co_return std::unexpected(connect::CmdError{"failed", "not here", std::nullopt, std::nullopt, std::nullopt});
  }
  void close_library(std::uint64_t) override {}
  void set_desktop_identity(core::ActingPrincipal) override {}
  // Every call adds one to `clients`, so a test learns whether a client was made by comparing the
  // counter before and after a read. The method is const, hence the mutable counter.
  [[nodiscard]] std::uint16_t port() const override {
    ++clients;
    return 9;
  }
  [[nodiscard]] std::string launch_key() const override { return "key"; }
  [[nodiscard]] std::shared_ptr<tabrix::engine::Engine> engine() const override { return engine_; }

  mutable std::atomic<int> clients{0};

 private:
  std::shared_ptr<tabrix::engine::Engine> engine_;
};

/// A memory store that counts the entries read.
class RefreshSpyCredentials final : public platform::CredentialStore {
 public:
  // The entry is noted before the inner store is asked, so a lookup that finds nothing is counted
  // as well. The lock covers only the note; the inner store is called without it.
  [[nodiscard]] std::optional<platform::SecretBytes> read(std::string_view service,
                                                          std::string_view entry) const override {
    {
      std::lock_guard lock(mutex_);
      reads_.emplace_back(entry);
    }
    return inner_->read(service, entry);
  }
  [[nodiscard]] std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                                       const platform::SecretBytes& secret) override {
    return inner_->write(service, entry, secret);
  }
  [[nodiscard]] std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    return inner_->remove(service, entry);
  }
  // Hands out a copy made under the lock, so a caller can slice or compare it while later lookups
  // go on adding to the original.
  [[nodiscard]] std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
  mutable std::mutex mutex_;
  // Entry names in the order they were asked for, with repeats kept. The service name is not
  // recorded, nor are writes and removals, so filling the store in a fixture leaves this empty.
  mutable std::vector<std::string> reads_;
};

/// A loopback port that takes connections into its backlog and never answers: a source that
/// hangs after the connect.
class SilentListener {
 public:
  // The address is zero-initialised, so its port is 0 and the system picks a free one. That keeps
  // tests running side by side from colliding over a fixed number.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The order matters: the port is known only after bind, and the socket takes connections only
    // after listen. `getsockname` then overwrites `address` with the chosen port, and `size` is
    // both its input and its output.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // A listening socket polls as readable once a finished connection waits in its backlog. The
  // timeout of 0 makes this a glance that doesn't block, and since nothing here accepts the
  // connection, the signal stays on.
  [[nodiscard]] bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The id "pg" must match the local connection in `sales_query` and the secret entry the fixture
// writes. The host name reaches loopback only through the fixture's resolver, so `port` alone
// decides what the read meets there.
core::Connection source_connection(core::Credential credential, std::uint16_t port) {
  core::Connection c;
  c.connection_id = "pg";
  c.name = "Sales";
  c.owner = core::LibraryOwner{kLibrary};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = "db.test";
  c.settings.port = port;
  c.settings.database = "sales";
  c.credential = std::move(credential);
  return c;
}

core::QuerySource sales_query() {
  core::QuerySource source;
  source.connection = core::LocalConnection{"pg", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  return source;
}

// Fixes the mode to Kept and takes any kind of source, so a case built from it differs from a
// valid kept read in its source alone. Cases about the mode change it afterwards.
core::DatasetSchema kept_schema(core::BindingSource source) {
  core::DatasetSchema schema;
  schema.dataset_id = 12;
  schema.name = "Sales";
  schema.binding.mode = core::BindingMode::Kept;
  schema.binding.source = std::move(source);
  return schema;
}

// Members are initialised in the order they are declared, after the engine fixture base. `host`
// needs the base's engine, and `state` needs `data`, `host` and the clock, so moving `state` up
// would hand it members not yet made.
class RefreshReadTest : public ::testing::Test, protected tabrix::engine::test::EngineFixture {
 protected:
  RefreshReadTest() {
    // The name is answered from this map with the loopback address, so a read gets as far as a
    // real connect without asking a name server.
    resolver->set("db.test", {boost::asio::ip::make_address("127.0.0.1")});
    services.credentials = credentials;
    services.import = qvr::connect::ImportRunServices{clock, platform::secure_token_source(),
                                                      qvr::connect::ConnectOptions{resolver, {}}};
    // The password is stored under account number 0, which gives the entry "connection:pg:0" that
    // the tests expect to see looked up. It goes in through the spy's write, which records
    // nothing, so `reads()` still starts empty.
    EXPECT_TRUE(credentials->write(kCredentialService, connection_secret_entry("pg", 0),
                                   platform::SecretBytes(kPassword)));
  }

  // Runs the read to its end before returning, so the references to `connection` and `schema` stay
  // good for as long as the coroutine uses them. A read that must be abandoned halfway can't go
  // through here.
  RefreshOutcome read(const core::Connection& connection, const core::DatasetSchema& schema) {
    return run(read_dataset_for_refresh(services, connection, *state, schema, "Refreshed", kLibrary, false));
  }

  tabrix::store::test::TempFolder data;
  std::shared_ptr<RefreshSpyHost> host = std::make_shared<RefreshSpyHost>(engine);
  std::shared_ptr<DesktopState> state = DesktopState::open(DesktopStateOptions{data.path(), "", host, clock});
  std::shared_ptr<RefreshSpyCredentials> credentials = std::make_shared<RefreshSpyCredentials>();
  std::shared_ptr<platform::MapHostResolver> resolver = std::make_shared<platform::MapHostResolver>();
  RefreshServices services;
};

TEST(KeptDatabaseRead, OnlyAKeptQueryThroughALocalConnectionWithEveryParameterFilled) {
  // A parameter counts as filled by having a value or by being flagged as having a default.
  // `filled` holds an empty `InputValue`, which already suffices: what matters is that the
  // optional is set. `unfilled` has neither, and one such parameter disqualifies the whole query.
  core::QueryParameter filled{"region", std::nullopt, false, core::InputValue{}};
  core::QueryParameter defaulted{"year", std::nullopt, true, std::nullopt};
  core::QueryParameter unfilled{"month", std::nullopt, false, std::nullopt};
  auto with_parameters = [](std::vector<core::QueryParameter> parameters) {
    core::QuerySource source = sales_query();
    source.query.parameters = std::move(parameters);
    return source;
  };
  core::QuerySource nameless = sales_query();
  nameless.connection = core::LocalConnection{"", std::nullopt};
  core::QuerySource gateway = sales_query();
  gateway.connection = core::GatewayConnection{4, false};
  core::DatasetSchema read_through = kept_schema(sales_query());
  read_through.binding.mode = core::BindingMode::ReadThrough;
  core::DatasetSchema no_source = kept_schema(sales_query());
  no_source.binding.source.reset();
  struct Case {
    const char* label;
    core::DatasetSchema schema;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a kept query", kept_schema(sales_query()), true},
      {"parameters with a value or a default", kept_schema(with_parameters({filled, defaulted})), true},
      {"a parameter with neither", kept_schema(with_parameters({filled, unfilled})), false},
      {"read-through", read_through, false},
      {"no source", no_source, false},
      {"a local connection without id", kept_schema(nameless), false},
      {"a gateway connection", kept_schema(gateway), false},
      {"another dataset", kept_schema(core::DatasetSource{7, 3}), false},
      {"a replay", kept_schema(core::ReplaySource{5}), false},
      {"a QVQL script", kept_schema(core::QvqlSource{false}), false},
      {"a spreadsheet", kept_schema(core::SpreadsheetSource{"a.xlsx"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto kept = kept_database_read(c.schema.binding);
    // An assertion rather than an expectation, so that a wrong answer ends the test before the
    // result's fields are compared.
    ASSERT_EQ(kept.has_value(), c.kept);
    if (kept) {
      // The addresses are compared, not the contents: the result refers to the query inside the
      // binding it was given and holds no copy. The binding must therefore outlive the result, as
      // the entries of `cases` do here.
      EXPECT_EQ(&kept->source, &std::get<core::QuerySource>(*c.schema.binding.source));
      EXPECT_EQ(kept->connection.connection_id, "pg");
    }
  }
}

TEST_F(RefreshReadTest, WhatIsNoLongerAKeptReadOrNotApprovedIsRefusedBeforeAnyLookupOrRequest) {
  core::QuerySource gateway = sales_query();
  gateway.connection = core::GatewayConnection{4, false};
  core::DatasetSchema read_through = kept_schema(sales_query());
  read_through.binding.mode = core::BindingMode::ReadThrough;
  core::QuerySource unapproved = sales_query();
  // With the object gone the query rests on text number 5, and `source_connection` gives the
  // connection no texts. The binding still is a kept read, so this case passes the first check and
  // is refused by the next one, with a message of its own.
  unapproved.query.object.reset();
  unapproved.query.text = core::QueryText{5, "Sales by month", std::nullopt, "", "", {}};
  const std::string not_kept(kNotKeptReadMessage);
  struct Case {
    const char* label;
    core::DatasetSchema schema;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"read-through", read_through, not_kept},
      {"another dataset", kept_schema(core::DatasetSource{7, 3}), not_kept},
      {"a replay", kept_schema(core::ReplaySource{5}), not_kept},
      {"a QVQL script", kept_schema(core::QvqlSource{false}), not_kept},
      {"a spreadsheet", kept_schema(core::SpreadsheetSource{"a.xlsx"}), not_kept},
      {"a gateway connection", kept_schema(gateway), not_kept},
      {"a text this connection does not have", kept_schema(unapproved), "This connection has no query text 5."},
  };
  // A password connection on purpose: it is the kind that leads to a lookup, so a refusal that
  // came too late would show up in the spy's list.
  const core::Connection connection = source_connection(core::PasswordCredential{"ann"}, 5432);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(connection, c.schema), RefreshOutcome(std::unexpected(c.message)));
  }
  // Checked once after the loop, because both records add up over all the cases: a single early
  // lookup or client in any of them would show here.
  EXPECT_EQ(credentials->reads(), std::vector<std::string>{});
  EXPECT_EQ(host->clients.load(), 0);
}

TEST_F(RefreshReadTest, OnlyAPasswordConnectionLooksItsPasswordUp) {
  // Nothing listens there once the listener is gone: the import then fails at the connect.
  const std::uint16_t closed = [] { return SilentListener().port(); }();
  struct Case {
    const char* label;
    core::Credential credential;
    std::vector<std::string> reads;
  };
  // The expected lookups belong to each kind of credential. Only the password case names an entry;
  // the other two must reach the connect without touching the store.
  const std::vector<Case> cases = {
      {"integrated", core::IntegratedCredential{}, {}},
      {"none", core::NoCredential{}, {}},
      {"password", core::PasswordCredential{"ann"}, {"connection:pg:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made before the read, since it is the read that releases the password. Each case has its own
    // log, so releases of an earlier case can't satisfy a later one.
    platform::SecretReleaseLog released({std::string(kPassword)});
    const int clients_before = host->clients.load();
    // The fixture is shared by all the cases, so the spy's list keeps growing. Remembering its
    // length lets the check below cut off just the part this case added.
    const std::size_t reads_before = credentials->reads().size();
    const RefreshOutcome outcome = read(source_connection(c.credential, closed), kept_schema(sales_query()));
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().empty());
    EXPECT_EQ(outcome.error().find(kPassword), std::string::npos);
    const std::vector<std::string> all = credentials->reads();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(reads_before), all.end()), c.reads);
    // One client per read whatever the credential. Together with the refusal test, which counts
    // none, this places the making of the client after the checks on the binding.
    EXPECT_EQ(host->clients.load() - clients_before, 1);
    bool wiped = false;
    for (const auto& r : released.releases()) {
      if (!r.held_watched) continue;
      // `after` has to consist of zero bytes only: finding no other byte means the buffer that
      // held the password was overwritten.
      EXPECT_EQ(r.after.find_first_not_of('\0'), std::string::npos);
      wiped = true;
    }
    // Without this the loop would pass on an empty log. A case that looked the password up must
    // have released a buffer holding it, and a case that didn't must have released none.
    EXPECT_EQ(wiped, !c.reads.empty());
  }
}

TEST_F(RefreshReadTest, APasswordIsWipedWhenTheReadIsDroppedWhileItWaitsOnTheSource) {
  SilentListener source;
  platform::SecretReleaseLog released({std::string(kPassword)});
  const core::Connection connection = source_connection(core::PasswordCredential{"ann"}, source.port());
  const core::DatasetSchema schema = kept_schema(sales_query());
  {
    // Held by pointer so the test can destroy it while the read is suspended. Destroying the
    // context destroys the waiting coroutine, and the destructors in its frame are what wipes the
    // password.
    auto reading = std::make_unique<boost::asio::io_context>();
    bool ended = false;
    boost::asio::co_spawn(
        *reading,
        [&]() -> boost::asio::awaitable<void> {
          auto pending = read_dataset_for_refresh(services, connection, *state, schema, "Refreshed", kLibrary, false);
          auto outcome = co_await std::move(pending);
          // Reached only if the read returns. When the coroutine is destroyed while waiting, the
          // flag stays false, which is how the test tells a dropped read from a finished one.
          ended = true;
        },
        boost::asio::detached);
    // The password is read before the source is opened, so once the source sees the connect the
    // read holds it; it then waits for an answer that never comes.
    while (!source.connected() && !ended) reading->run_one();
    ASSERT_FALSE(ended);
    EXPECT_EQ(credentials->reads(), std::vector<std::string>{"connection:pg:0"});
    // This is the drop itself. `connection`, `schema` and `source` are declared outside the block,
    // so everything the coroutine refers to is still alive while its frame is taken apart.
    reading.reset();
    EXPECT_FALSE(ended);
  }
  bool wiped = false;
  for (const auto& r : released.releases()) {
    if (!r.held_watched) continue;
    EXPECT_EQ(r.after.find_first_not_of('\0'), std::string::npos);
    wiped = true;
  }
  // Proves that a buffer with the password was released at all; otherwise the zero check above
  // might have had nothing to look at.
  EXPECT_TRUE(wiped);
}

}  // namespace
}  // namespace refresh_read_test
}  // namespace qvr::desktop
