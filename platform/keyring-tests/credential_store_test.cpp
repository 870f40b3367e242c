// The credential stores against one contract, the Secret Service one on a private session bus with
// its own keyring daemon: HOME and the XDG folders point into a temporary folder before anything
// here reaches a bus, so no test touches a keyring of the machine's. The Secret Service store is
// also checked against secret-tool both ways and with its bus gone; whatever the program logged,
// through our trace or glib's log, holds none of the secrets it handled.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::ProcessSetup;
using tabrix::core::test::ServerProcess;
using tabrix::core::test::TempFolder;

constexpr std::string_view kDesktopService = "Quorvia Desktop";

// Every secret a test hands a store, to look for in what was logged.
std::vector<std::string>& keyring_secrets_used() {
  static std::vector<std::string> secrets;
  return secrets;
}
SecretBytes keyring_secret(std::string text) {
  keyring_secrets_used().push_back(text);
  return SecretBytes(text);
}

// glib's log lines, kept whole.
std::mutex glib_log_mutex;
std::vector<std::string> glib_log_lines;
GLogWriterOutput keep_glib_log(GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
  std::lock_guard lock(glib_log_mutex);
  std::string line;
  for (gsize i = 0; i < count; ++i) {
    if (fields[i].length < 0) line += static_cast<const char*>(fields[i].value);
    line += ' ';
  }
  glib_log_lines.push_back(line);
  return G_LOG_WRITER_HANDLED;
}

bool secret_service_owned(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has;
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_object_unref(connection);
  return owned;
}

// A session bus on a socket in `folder` and a keyring daemon serving the Secret Service on it,
// its login keyring unlocked with a password given on standard input and kept under `home`. The
// daemon ends with the bus.
class PrivateKeyring {
 public:
  PrivateKeyring(const std::filesystem::path& folder, const std::filesystem::path& home) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    bus_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + (folder / "bus").string(),
                                 "--print-address=" + std::to_string(ready[1])},
        ProcessSetup{.keep = ready[1]});
    ::close(ready[1]);
    // The bus prints its address once it listens.
    char buf[512];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) {
      address_.append(buf, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(ready[0]);
    if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
    if (address_.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    int password[2];
    if (::pipe(password) != 0) std::abort();
    ServerProcess daemon({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                         ProcessSetup{.input = password[0],
                                      .environment = {"HOME=" + home.string(),
                                                      "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                                      "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                                      "XDG_CACHE_HOME=" + (home / ".cache").string()}});
    ::close(password[0]);
    (void)!::write(password[1], "keyring-test-login", 18);
    ::close(password[1]);
    // It forks into the background and its first process returns.
    if (daemon.wait() != 0) return;
    // Waits for the daemon's name on the bus (an outside server starting, bounded).
    for (int i = 0; i < 500 && !ready_; ++i) {
      ready_ = secret_service_owned(address_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  /// Stops the bus; the keyring daemon goes with it.
  void stop() { bus_->stop(SIGTERM, std::chrono::seconds(10)); }

 private:
  std::unique_ptr<ServerProcess> bus_;
  std::string address_;
  bool ready_ = false;
};

// The program's keyring and folders, and the log captures over all its tests.
class KeyringEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      ASSERT_TRUE(tabrix::core::test::has_program(program)) << program << " is not installed (scripts/setup)";
    }
    const auto home = root_.path() / "home";
    const auto run = root_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    g_log_set_writer_func(keep_glib_log, nullptr, nullptr);
    events_ = std::make_unique<tabrix::core::trace::test::CaptureEvents>();
    start_keyring();
  }

  /// A new bus and keyring daemon over the same keyring files.
  void start_keyring() {
    const auto folder = root_.path() / ("bus" + std::to_string(++starts_));
    std::filesystem::create_directories(folder);
    keyring_ = std::make_unique<PrivateKeyring>(folder, root_.path() / "home");
    ASSERT_TRUE(keyring_->ready()) << "the private bus and keyring did not start";
  }
  void stop_keyring() { keyring_->stop(); }

  void TearDown() override {
    std::vector<std::string> logged;
    for (const auto& e : events_->events()) {
      std::string line = e.target + " " + e.message;
      for (const auto& v : e.values) {
        if (const auto* text = std::get_if<std::string>(&v)) line += " " + *text;
      }
      logged.push_back(line);
    }
    {
      std::lock_guard lock(glib_log_mutex);
      logged.insert(logged.end(), glib_log_lines.begin(), glib_log_lines.end());
    }
    for (const std::string& secret : keyring_secrets_used()) {
      for (const std::string& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    events_.reset();
    keyring_.reset();
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempFolder root_;
  std::unique_ptr<tabrix::core::trace::test::CaptureEvents> events_;
  std::unique_ptr<PrivateKeyring> keyring_;
  int starts_ = 0;
};

KeyringEnvironment* const keyring_environment =
    static_cast<KeyringEnvironment*>(::testing::AddGlobalTestEnvironment(new KeyringEnvironment));

std::optional<std::string> secret_tool(const std::string& arguments, std::string_view input = {}) {
  return tabrix::core::test::run_program("secret-tool " + arguments + " 2>/dev/null", input);
}

std::optional<std::string> read_text(const CredentialStore& store, std::string_view entry,
                                     std::string_view service = kDesktopService) {
  auto secret = store.read(service, entry);
  if (!secret) return std::nullopt;
  return std::string(secret->view());
}

// ---- The contract, one table over every store.

struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<CredentialStore>(const std::filesystem::path& folder)> make;
};

class CredentialContract : public ::testing::TestWithParam<StoreKind> {};

TEST_P(CredentialContract, KeepsEachEntryApartAndReplacesAndDeletesIt) {
  TempFolder folder;
  auto store = GetParam().make(folder.path() / "store");
  const std::string long_id(128, 'x');
  const std::string c1_0 = "connection:c1:0";
  const std::string c1_42 = "connection:c1:42";
  const std::string long_entry = "connection:" + long_id + ":7";
  struct Step {
    const char* what;
    std::function<std::expected<void, std::string>()> run;
  };
  const std::string prefix = GetParam().name;
  ASSERT_FALSE(store->read(kDesktopService, c1_0).has_value()) << "nothing is there at first";
  const Step steps[] = {
      {"write c1:0", [&] { return store->write(kDesktopService, c1_0, keyring_secret(prefix + "-first")); }},
      {"write c1:42", [&] { return store->write(kDesktopService, c1_42, keyring_secret(prefix + "-account-42")); }},
      {"write a 128-character id",
       [&] { return store->write(kDesktopService, long_entry, keyring_secret(prefix + "-long")); }},
      {"write another service", [&] { return store->write("Other Service", c1_0, keyring_secret(prefix + "-other")); }},
      {"overwrite c1:0", [&] { return store->write(kDesktopService, c1_0, keyring_secret(prefix + "-second")); }},
      {"delete a missing entry", [&] { return store->remove(kDesktopService, "connection:never:0"); }},
  };
  for (const Step& step : steps) {
    const auto done = step.run();
    ASSERT_TRUE(done) << step.what << ": " << done.error();
  }
  EXPECT_EQ(read_text(*store, c1_0), prefix + "-second");
  EXPECT_EQ(read_text(*store, c1_42), prefix + "-account-42");
  EXPECT_EQ(read_text(*store, long_entry), prefix + "-long");
  EXPECT_EQ(read_text(*store, c1_0, "Other Service"), prefix + "-other");
  EXPECT_EQ(read_text(*store, "connection:c1:4"), std::nullopt);

  ASSERT_TRUE(store->remove(kDesktopService, c1_0));
  EXPECT_EQ(read_text(*store, c1_0), std::nullopt);
  EXPECT_EQ(read_text(*store, c1_42), prefix + "-account-42") << "the other account's entry stays";
  EXPECT_EQ(read_text(*store, c1_0, "Other Service"), prefix + "-other");
  ASSERT_TRUE(store->remove(kDesktopService, c1_0)) << "a second delete is quiet";
  for (const auto& [service, entry] : {std::pair{std::string(kDesktopService), c1_42},
                                       std::pair{std::string(kDesktopService), long_entry},
                                       std::pair{std::string("Other Service"), c1_0}})
    ASSERT_TRUE(store->remove(service, entry));

  // An empty secret is a secret.
  ASSERT_TRUE(store->write(kDesktopService, c1_0, SecretBytes()));
  EXPECT_EQ(read_text(*store, c1_0), "");
  ASSERT_TRUE(store->remove(kDesktopService, c1_0));
}

const StoreKind kStoreKinds[] = {
    {"memory", [](const std::filesystem::path&) { return make_memory_credential_store(); }},
    {"file", [](const std::filesystem::path& folder) { return make_file_credential_store(folder); }},
    {"secretservice", [](const std::filesystem::path&) { return make_secret_service_store(); }},
};

INSTANTIATE_TEST_SUITE_P(Stores, CredentialContract, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The Secret Service store beside another client of the same items.

TEST(SecretServiceStore, SharesItsEntriesWithSecretTool) {
  auto store = make_secret_service_store();
  const std::string attributes = "service 'Quorvia Desktop' account 'connection:pg:0'";
  keyring_secrets_used().push_back("typed-in-secret-tool");
  ASSERT_TRUE(secret_tool("store --label='pg password' " + attributes, "typed-in-secret-tool").has_value());
  EXPECT_EQ(read_text(*store, "connection:pg:0"), "typed-in-secret-tool");

  ASSERT_TRUE(store->write(kDesktopService, "connection:pg:0", keyring_secret("written-by-the-store")));
  EXPECT_EQ(secret_tool("lookup " + attributes), "written-by-the-store");
  // The write replaced secret-tool's item instead of adding one beside it.
  const auto found = secret_tool("search --all " + attributes);
  ASSERT_TRUE(found.has_value());
  std::size_t items = 0;
  for (std::size_t at = found->find("\n[/"); at != std::string::npos; at = found->find("\n[/", at + 1)) ++items;
  if (found->starts_with("[/")) ++items;
  EXPECT_EQ(items, 1u) << *found;

  ASSERT_TRUE(store->remove(kDesktopService, "connection:pg:0"));
  EXPECT_EQ(secret_tool("lookup " + attributes), std::nullopt);
  // An item of another schema with the same two attributes is found too.
  keyring_secrets_used().push_back("another-schemas-secret");
  ASSERT_TRUE(secret_tool("store --label=x xdg:schema org.example.Other " + attributes, "another-schemas-secret"));
  EXPECT_EQ(read_text(*store, "connection:pg:0"), "another-schemas-secret");
  ASSERT_TRUE(store->remove(kDesktopService, "connection:pg:0"));
  EXPECT_EQ(read_text(*store, "connection:pg:0"), std::nullopt);
}

// No fallback: with the bus gone a write fails with the store's text and a read finds nothing, and
// nothing is written anywhere instead. glib keeps a closed session bus for good, so the program
// runs this case in a copy of itself, whose environment starts a keyring of its own.
constexpr const char* kStopsItsBus = "QVR_KEYRING_TEST_STOPS_ITS_BUS";

TEST(SecretServiceStore, WithTheBusGoneWritesFailAndReadsFindNothing) {
  if (std::getenv(kStopsItsBus) == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kStopsItsBus) + "=1 '" + self +
                                "' --gtest_filter=SecretServiceStore.WithTheBusGoneWritesFailAndReadsFindNothing "
                                "--gtest_brief=1 >&2; echo $?";
    EXPECT_EQ(tabrix::core::test::run_program(command), "0\n")
        << "the copy that stops its bus failed (its output above)";
    return;
  }
  auto store = make_secret_service_store();
  ASSERT_TRUE(store->write(kDesktopService, "connection:gone:0", keyring_secret("before-the-bus-went")));
  ASSERT_EQ(read_text(*store, "connection:gone:0"), "before-the-bus-went");
  keyring_environment->stop_keyring();
  auto fresh = make_secret_service_store();
  for (CredentialStore* s : {store.get(), fresh.get()}) {
    auto written = s->write(kDesktopService, "connection:gone:0", keyring_secret("after-the-bus-went"));
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(written.error().find("after-the-bus-went"), std::string::npos) << written.error();
    EXPECT_EQ(read_text(*s, "connection:gone:0"), std::nullopt);
    EXPECT_FALSE(s->remove(kDesktopService, "connection:gone:0"));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(keyring_environment->root()))
    EXPECT_NE(entry.path().filename(), "credentials.json") << entry.path();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "credentials.json"));
}

}  // namespace
}  // namespace qvr::platform
