// The connection test and the browsing commands through the dispatcher, at the edges no real server
// shows on demand: a session whose questions fail (a fake session in the runtime), a name that
// resolves to an allowed and a refused address (a map resolver in the runtime), and names the
// commands judge before or after connecting (a listener that tells whether anyone came).

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/loopback_listener.hpp"
#include "ipc/shell_world.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::shell::test {
namespace browse_cases_test {
namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;

// The value or the error a question is to yield. A test makes a question fail by assigning
// std::unexpected to the field.
template <class T>
using Answered = std::expected<T, connect::ConnectorError>;

// Keeps the message that belongs to the kind and adds the driver's own code, which the commands
// answer as `driverCode`.
connect::ConnectorError coded_error(connect::ConnectorErrorKind kind, std::string code) {
  connect::ConnectorError error = connect::connect_error_from_kind(kind);
  error.code = std::move(code);
  return error;
}

/// What the fake sessions answer, and the log of what was asked of them, in order: "open", the
/// questions, "closed".
struct FakeSource {
  // The answers are set before the source is handed to a session and are then just read; the log,
  // written by sessions while a test may read it, is what the mutex guards.
  Answered<std::string> user = "reader";
  Answered<std::vector<std::string>> databases = std::vector<std::string>{"postgres", "sales"};
  Answered<std::vector<connect::SourceObject>> objects = std::vector<connect::SourceObject>{
      {"public.sales", core::ObjectKind::Table}, {"public.v", core::ObjectKind::View}};

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so the caller can compare it while a session goes on
  // noting.
  [[nodiscard]] std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

class FakeSession final : public connect::SourceSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeSource> source) : source_(std::move(source)) {}
  // Noting the end of the session lets a test tell whether it was closed before the command
  // answered.
  ~FakeSession() override { source_->note("closed"); }

  // Like the two listings below, this notes the question before answering, so a question that
  // fails is in the log as well. The answer is copied, which leaves the source as it was for
  // another session.
  connect::SessionResult<std::string> current_user() override {
    source_->note("current_user");
    co_return source_->user;
  }
  connect::SessionResult<std::vector<std::string>> list_databases() override {
    source_->note("list_databases");
    co_return source_->databases;
  }
  connect::SessionResult<std::vector<connect::SourceObject>> list_database_objects() override {
    source_->note("list_database_objects");
    co_return source_->objects;
  }
  connect::SessionResult<std::optional<connect::ObjectDescription>> describe_object(const core::ObjectRef& object,
                                                                                    core::ObjectKind) override {
    // The name goes into the log, so a malformed one that got as far as the session would show
    // there.
    source_->note("describe_object " + object.name);
    co_return std::nullopt;
  }
  connect::SessionResult<connect::ReadOutcome> run_read(const connect::PreparedRead&, connect::RowSender) override {
    co_return refused();
  }
  connect::SessionResult<void> begin_write() override { co_return refused(); }
  connect::SessionResult<std::uint64_t> execute_statement(const std::string&,
                                                         const std::vector<connect::SqlParam>&) override {
    co_return refused();
  }
  connect::SessionResult<void> commit() override { co_return refused(); }
  connect::SessionResult<void> rollback() override { co_return refused(); }

 private:
  // Reading and writing are no part of these commands, so those operations all end in this one
  // refusal.
  static std::unexpected<connect::ConnectorError> refused() {
    return std::unexpected(connect::connect_error_from_kind(connect::ConnectorErrorKind::operationNotAllowed));
  }
  std::shared_ptr<FakeSource> source_;
};

// The source is taken by value, so the coroutine holds its own share of it for as long as it runs.
// Opening itself does not fail; failures are left to the questions.
asio::awaitable<std::expected<std::unique_ptr<connect::SourceSession>, connect::ConnectorError>> open_fake(
    std::shared_ptr<FakeSource> source) {
  source->note("open");
  co_return std::make_unique<FakeSession>(std::move(source));
}

/// The world's `App` with its runtime changed by `change`, alone in a registry of its own.
class Rewired {
 public:
  // Both the runtime and the App are copied before they are changed, so the world's own commands
  // keep their real sessions and resolver, and one world can serve many rewired registries in
  // turn.
  Rewired(ShellWorld& world, const std::function<void(AppRuntime&)>& change) {
    auto runtime = std::make_shared<AppRuntime>(*world.app()->runtime);
    change(*runtime);
    auto app = std::make_shared<App>(*world.app());
    app->runtime = std::move(runtime);
    registry_.register_app(std::move(app));
  }

  /// The answer of `name` with `args`; `at_answer` runs as the answer is given, before it is
  /// handed back.
  IpcAnswer call(std::string name, std::string_view args, std::function<void()> at_answer = {}) {
    // Shared with the resolver, which may be let go of on the runtime's thread after the answer.
    auto answered = std::make_shared<std::promise<IpcAnswer>>();
    IpcCall call = json_call(std::move(name), args);
    call.resolver = IpcResolver([answered, at_answer = std::move(at_answer)](IpcAnswer answer) {
      // Run before the promise is set, so whatever `at_answer` records is complete when call()
      // returns, and it may write to the caller's locals by reference while the caller still
      // waits.
      if (at_answer) at_answer();
      answered->set_value(std::move(answer));
    });
    auto first = answered->get_future();
    handle_ipc_call(registry_, std::move(call));
    return first.get();
  }

 private:
  AppRegistry registry_;
};

// Both lambdas hold a share of the source, so it lives as long as the runtime can open sessions.
// The password and the connection are ignored, so the host in the record is not looked up.
Rewired with_fake_sessions(ShellWorld& world, const std::shared_ptr<FakeSource>& source) {
  return Rewired(world, [source](AppRuntime& runtime) {
    runtime.open_source = [source](std::optional<std::span<const std::uint8_t>>, const core::Connection&) {
      return open_fake(source);
    };
  });
}

// Used for the connection record and for the stored password alike; the two have to agree for a
// command to find the password.
constexpr const char* kConnectionId = "c7";

/// A PostgreSQL record on `host`:`port` that signs in as "reader" with the password a test stores.
std::string connection_json(std::string_view host, std::uint16_t port) {
  core::Connection c;
  c.connection_id = kConnectionId;
  c.name = "Sales";
  c.owner = core::LibraryOwner{core::kComputerTenant};
  c.settings.source_type = core::SourceType::PostgreSql;
  c.settings.host = std::string(host);
  c.settings.port = port;
  c.settings.database = "sales";
  // The record carries the user name alone. The password travels separately, through
  // store_password(), and is not needed with the fake sessions.
  c.credential = core::PasswordCredential{"reader"};
  return core::json::write_json_text(c);
}

void store_password(ShellWorld& world) {
  ASSERT_EQ(world.call("secret_set", fmt::format(R"({{"connectionId":"{}","password":"pw"}})", kConnectionId)),
            success("null"));
}

/// Takes one connection and closes it at once, so that a client that should not have come ends
/// quickly instead of waiting for its server.
void close_at_once(asio::ip::tcp::socket& socket) {
  // The error code overload keeps a failing close from throwing; the result does not matter here.
  boost::system::error_code ec;
  socket.close(ec);
}

// The user name and the database list are extras of the connection test: their failure leaves an
// empty text or an empty list in a success. The object listing decides the outcome.
TEST(ConnectionTestQuestions, OnlyTheObjectListingFailsTheTest) {
  // The two errors have different codes, so an answer shows which question it came from: when all
  // three fail, "42501" shows that the object listing's error was answered and not the earlier
  // "XX000".
  const auto denied = coded_error(connect::ConnectorErrorKind::permissionDenied, "42501");
  const auto broken = coded_error(connect::ConnectorErrorKind::unknown, "XX000");
  const std::string denied_answer =
      R"({"code":"permissionDenied","message":"The account cannot read that object.","driverCode":"42501"})";
  struct Case {
    std::string what;
    std::string command;
    bool user_fails;
    bool databases_fail;
    bool objects_fail;
    IpcAnswer answer;
  };
  const std::vector<Case> cases = {
      {"every question answers", "connection_test", false, false, false,
       success(R"({"identity":"reader","databases":["postgres","sales"],"objects":2})")},
      {"the user name fails", "connection_test", true, false, false,
       success(R"({"identity":"","databases":["postgres","sales"],"objects":2})")},
      {"the database listing fails", "connection_test", false, true, false,
       success(R"({"identity":"reader","databases":[],"objects":2})")},
      {"both fail", "connection_test", true, true, false, success(R"({"identity":"","databases":[],"objects":2})")},
      {"the object listing fails", "connection_test", false, false, true, failure(denied_answer)},
      {"the object listing fails after the others", "connection_test", true, true, true, failure(denied_answer)},
      // Browsing asks one question, whose failure is the command's.
      {"browsing the databases", "connection_databases", false, true, false,
       failure(R"({"code":"unknown","message":"The database reported an error.","driverCode":"XX000"})")},
      {"browsing the objects", "connection_objects", false, false, true, failure(denied_answer)},
  };
  ShellWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new source for each case, so the log starts empty and no failure carries over from the
    // case before.
    auto source = std::make_shared<FakeSource>();
    if (c.user_fails) source->user = std::unexpected(broken);
    if (c.databases_fail) source->databases = std::unexpected(broken);
    if (c.objects_fail) source->objects = std::unexpected(denied);
    Rewired rewired = with_fake_sessions(world, source);
    std::vector<std::string> asked_by_answer;
    const std::string args = R"({"connection":)" + connection_json("db.example", 5432) + "}";
    // The log is taken at the moment of the answer, so finding "closed" in it means that the
    // session had ended by then.
    EXPECT_EQ(rewired.call(c.command, args, [&] { asked_by_answer = source->asked(); }), c.answer);
    if (c.command == "connection_test") {
      // The same list is expected in each connection_test case: a failed question does not keep
      // the later ones from being asked.
      EXPECT_EQ(asked_by_answer, (std::vector<std::string>{"open", "current_user", "list_databases",
                                                           "list_database_objects", "closed"}));
    }
  }
}

// One refused address among those a name resolves to is enough to refuse the name, whichever
// stands first and whichever of the six commands asks.
TEST(BrowseDestinations, ANameWithOneRefusedAddressIsRefusedBeforeAnyConnection) {
  const std::string refused =
      R"({"code":"hostRefused","message":"That address is not allowed (a cloud metadata or reserved address)."})";
  const std::string commands[] = {"connection_certificate", "connection_test", "connection_databases",
                                  "connection_objects", "connection_describe", "connection_resolve"};
  const auto allowed = asio::ip::make_address("127.0.0.1");
  const auto metadata = asio::ip::make_address("169.254.169.254");
  ShellWorld world;
  store_password(world);
  // With the allowed address first, a command that checked addresses one by one as it tried them
  // would already have connected to the listener; the other order covers a check of the last
  // address alone.
  for (const auto& addresses : {std::vector{allowed, metadata}, std::vector{metadata, allowed}}) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(command + " via " + addresses.front().to_string() + " first");
      LoopbackListener listener(close_at_once);
      // The listener stands ready on the allowed address, so a connection made in spite of the
      // refusal would be noticed instead of failing quietly.
      listener.serve_one();
      auto resolver = std::make_shared<platform::MapHostResolver>();
      resolver->set("db.example", addresses);
      Rewired rewired(world, [&](AppRuntime& runtime) { runtime.connect.resolver = resolver; });
      // One set of arguments serves all six commands; `object` is there for describing and `name`
      // for resolving. The host is given with blanks around it and a dot at its end.
      const std::string args =
          fmt::format(R"({{"connection":{},"object":{{"name":"public.sales","type":"table"}},"name":"sales"}})",
                      connection_json(" db.example. ", listener.port()));
      EXPECT_EQ(rewired.call(command, args), failure(refused));
      EXPECT_FALSE(listener.accepted());
      // Exactly one lookup, and for "db.example": the blanks and the final dot were taken off
      // before the resolver was asked.
      EXPECT_EQ(resolver->asked(), (std::vector<platform::MapHostResolver::Lookup>{{"db.example", listener.port()}}));
    }
  }
}

// Two lookups of one name give different answers here, which shows that the probe judges its own
// result and does not lean on the one the sign-in was allowed with.
TEST(BrowseDestinations, TheTestsCertificateProbeChecksTheAddressesOfItsOwnLookup) {
  // The sign-in reaches a server that declines TLS; by the probe's lookup the name also answers a
  // refused address, so the probe goes nowhere and the test keeps the sign-in's error alone.
  ShellWorld world;
  store_password(world);
  LoopbackListener listener(decline_tls);
  listener.serve_one();
  const auto allowed = asio::ip::make_address("127.0.0.1");
  auto resolver = std::make_shared<platform::MapHostResolver>();
  // The first lookup, the sign-in's, gives the allowed address alone; the second, the probe's,
  // gives the refused one as well.
  resolver->set_in_turn("db.example",
                        {{allowed}, {allowed, asio::ip::make_address("169.254.169.254")}});
  Rewired rewired(world, [&](AppRuntime& runtime) { runtime.connect.resolver = resolver; });
  EXPECT_EQ(rewired.call("connection_test", R"({"connection":)" + connection_json("db.example", listener.port()) + "}"),
            failure(R"({"code":"tlsUntrusted","message":"The server's certificate is not trusted. )"
                    R"(Check it and pin it, or supply the CA that issued it."})"));
  EXPECT_TRUE(listener.accepted());
  // The one connection the listener took was the sign-in's. None is left waiting, so the probe did
  // not connect even to the allowed address.
  EXPECT_FALSE(listener.connection_waiting());
  // Two lookups show that the probe did start and was stopped after resolving; with one, the
  // missing connection would prove nothing.
  EXPECT_EQ(resolver->asked().size(), 2U);
}

// The two commands judge a name at different points: resolving before it opens a session,
// describing after. Each is tried against a listener, then with fake sessions whose log shows how
// far it came.
TEST(BrowseNames, AnUnclosedQuoteIsRefusedBeforeConnectingAndAMalformedObjectAfter) {
  ShellWorld world;
  store_password(world);
  // The backslash belongs to the JSON, so the command receives two blanks, a quote, Sales and two
  // blanks. The refusal names it trimmed and within quotes of its own, which is why two quotes
  // stand before Sales and one after.
  const std::string unclosed = R"(  \"Sales  )";
  const std::string not_a_name =
      R"({"code":"invalidInput","message":"\"\"Sales\" is not a table, view or procedure name."})";
  const std::string malformed = R"({"code":"objectNotAllowed","message":"The object name is malformed."})";
  const auto resolve_args = [&](std::uint16_t port) {
    return fmt::format(R"({{"connection":{},"name":"{}"}})", connection_json("127.0.0.1", port), unclosed);
  };
  const auto describe_args = [](std::uint16_t port) {
    return fmt::format(R"({{"connection":{},"object":{{"name":"a.b.c","type":"table"}}}})",
                       connection_json("127.0.0.1", port));
  };

  {
    LoopbackListener listener(close_at_once);
    listener.serve_one();
    EXPECT_EQ(world.call("connection_resolve", resolve_args(listener.port())), failure(not_a_name));
    // Nobody came, although the listener was ready: the name was refused without a connection.
    EXPECT_FALSE(listener.accepted());
  }
  {
    // The name is judged only once the session is open, so a server that drops the connection
    // answers first.
    LoopbackListener listener(close_at_once);
    listener.serve_one();
    EXPECT_EQ(world.call("connection_describe", describe_args(listener.port())),
              failure(R"({"code":"unreachable","message":"The server could not be reached from this computer."})"));
    // The connection was made, so "unreachable" comes from the server's hanging up and not from
    // the malformed name.
    EXPECT_TRUE(listener.accepted());
  }

  auto source = std::make_shared<FakeSource>();
  Rewired rewired = with_fake_sessions(world, source);
  // Port 1 is a mere filler, since the fake sessions do not dial. The empty log shows that not
  // even opening was tried.
  EXPECT_EQ(rewired.call("connection_resolve", resolve_args(1)), failure(not_a_name));
  EXPECT_TRUE(source->asked().empty());
  std::vector<std::string> asked_by_answer;
  EXPECT_EQ(rewired.call("connection_describe", describe_args(1), [&] { asked_by_answer = source->asked(); }),
            failure(malformed));
  // A session was opened and closed with no "describe_object" between: the three-part name was
  // refused before the session was asked about it.
  EXPECT_EQ(asked_by_answer, (std::vector<std::string>{"open", "closed"}));
}

}  // namespace
}  // namespace browse_cases_test
}  // namespace qvr::shell::test
