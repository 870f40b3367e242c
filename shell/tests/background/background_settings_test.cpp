// The two background commands dispatched as the front end calls them, over the real desktop state,
// the fake window system with its tray built, and the autostart entry in a configuration folder of
// the test's.
#include "shell/background/background_settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../ipc/shell_world.hpp"
#include "platform/autostart_entry.hpp"
#include "shell/background/tray_tooltip.hpp"
#include "shell/tray/tray.hpp"

namespace qvr::shell {
namespace {

using test::AnswerSpy;
using test::failure;
using test::ShellWorld;
using test::success;

// The space and the dollar sign are there on purpose: both need quoting or escaping in the entry's
// Exec line.
constexpr std::string_view kExecutable = "/opt/Quorvia $Desktop/quorvia-desktop";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The settings file's text without its white space, to look for a member in.
std::string compact(std::string text) {
  // Also removes spaces inside strings, so the result is for searching and not for parsing.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

// Gives 0 when the file can't be read. A file that is replaced by a new one gets another inode,
// which shows a rewrite even when the bytes are equal.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The members must stand in the order of the real answer, because the two are compared as text.
// Doubled braces in the format string give single ones.
std::string status(bool keep, bool start, bool asked, int scheduled, bool stays) {
  return fmt::format(R"({{"keepRunning":{},"startAtSignIn":{},"startAtSignInAsked":{},"scheduledLibraries":{},"staysInTray":{}}})",
                     keep, start, asked, scheduled, stays);
}

/// The shell world with the autostart entry of `config` kept in its state and the tray built.
class BackgroundWorld {
 public:
  BackgroundWorld() {
    // The world's App is copied so that the autostart facility can be added, and the copy is what
    // gets registered for the calls.
    auto app = std::make_shared<App>(*world_.app());
    app->start_at_sign_in = xdg_start_at_sign_in(config_, std::string(kExecutable));
    app_ = app;
    registry_.register_app(app_);
    const ShellContext context = build_shell_context(frontend_assets());
    if (!build_tray(registry_, world_.handle(), context)) throw std::runtime_error("no tray");
    // Building the tray leaves entries in the log, so they are cleared to let each test see just
    // its own.
    world_.handle().clear_log();
  }

  // Sends the command through the same dispatch as a call from the front end and blocks until its
  // first answer arrives.
  IpcAnswer call(std::string name, std::string_view args) {
    auto spy = std::make_shared<AnswerSpy>();
    IpcCall call = test::json_call(std::move(name), args);
    call.resolver = spy->resolver(spy);
    // The future is taken before the dispatch, so that it is ready whenever and on whichever
    // thread the answer comes.
    auto first = spy->first.get_future();
    handle_ipc_call(registry_, std::move(call));
    return first.get();
  }
  // Wraps the change in the argument object, so {"keepRunning":true} is sent as
  // {"change":{"keepRunning":true}}.
  IpcAnswer set(std::string_view change) { return call("background_settings_set", fmt::format(R"({{"change":{}}})", change)); }

  /// Library 7 open and scheduled, so that keep-running keeps the program in the tray.
  void open_scheduled_library() {
    // Opening is a coroutine run on the world's io context, and get() holds the test until it has
    // finished.
    auto opened = boost::asio::co_spawn(world_.io(), world_.api().open_library("Sales", world_.scratch() / "lib", 7),
                                        boost::asio::use_future)
                      .get();
    if (!opened) throw std::runtime_error("the library did not open");
    world_.desktop().set_scheduled_library(7, true);
  }

  [[nodiscard]] std::filesystem::path entry() const { return platform::autostart_entry_path(config_); }
  [[nodiscard]] const std::filesystem::path& config() const { return config_; }
  [[nodiscard]] std::filesystem::path settings_file() const { return world_.data() / "settings.json"; }
  ShellWorld& world() { return world_; }

 private:
  ShellWorld world_;
  // Must stay below world_, since members are initialized in the order of declaration and this one
  // asks world_ for its scratch folder.
  std::filesystem::path config_ = world_.scratch() / "config";
  std::shared_ptr<const App> app_;
  AppRegistry registry_;
};

TEST(BackgroundSettings, StartAtSignInWritesTheEntryAndTheAnswerReadsIt) {
  BackgroundWorld w;
  // The starting state: keep-running is on by default, but with no library scheduled the program
  // doesn't stay in the tray.
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, false, false, 0, false)));
  // Asking for start at sign-in also sets the third member, which says that the question has been
  // asked.
  EXPECT_EQ(w.set(R"({"startAtSignIn":true})"), success(status(true, true, true, 0, false)));
  // The file holds two backslashes before the dollar sign. Inside quotes Exec needs one to escape
  // the dollar, and the entry's own string rules need that backslash escaped once more.
  EXPECT_EQ(file_bytes(w.entry()), "[Desktop Entry]\nType=Application\nName=Quorvia\n"
                                   "Exec=\"/opt/Quorvia \\\\$Desktop/quorvia-desktop\" --autostart\n");
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, true, true, 0, false)));

  EXPECT_EQ(w.set(R"({"startAtSignIn":false})"), success(status(true, false, true, 0, false)));
  // Turning it off deletes the entry instead of marking it disabled, and the question still counts
  // as asked.
  EXPECT_FALSE(std::filesystem::exists(w.entry()));
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, false, true, 0, false)));
}

TEST(BackgroundSettings, TheAnswerTellsTheRegistrationWhateverTheSettingSays) {
  BackgroundWorld w;
  ASSERT_EQ(w.set(R"({"startAtSignIn":true})").kind, IpcAnswerKind::Success);
  // The saved setting still says on, so an answer of false can come only from looking at the
  // entry.
  std::filesystem::remove(w.entry());
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, false, true, 0, false)))
      << "the entry removed by hand";
  ASSERT_TRUE(platform::register_autostart(w.config(), std::string(kExecutable)).has_value());
  ASSERT_EQ(w.set(R"({"startAtSignIn":false})").kind, IpcAnswerKind::Success);
  // An entry exists now, but it names another executable, so the path is compared and not just the
  // presence of the file.
  ASSERT_TRUE(platform::register_autostart(w.config(), "/usr/bin/another-copy").has_value());
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, false, true, 0, false)))
      << "an entry of another executable is not this program's";
}

TEST(BackgroundSettings, AChangeEqualToTheRegistrationTouchesNothingAndStillMarksTheQuestionAsked) {
  BackgroundWorld w;
  // Registered directly and not by the command, so the settings file doesn't yet know that the
  // question was asked.
  ASSERT_TRUE(platform::register_autostart(w.config(), std::string(kExecutable)).has_value());
  const ino_t before = inode_of(w.entry());
  const std::string bytes = file_bytes(w.entry());
  EXPECT_EQ(w.set(R"({"startAtSignIn":true})"), success(status(true, true, true, 0, false)));
  // The command finds the registration as wanted and skips the write, but must still save the
  // asked flag, which is checked next.
  EXPECT_EQ(inode_of(w.entry()), before) << "the entry was not written again";
  EXPECT_EQ(file_bytes(w.entry()), bytes);
  EXPECT_NE(compact(file_bytes(w.settings_file())).find(R"("startAtSignInAsked":true)"), std::string::npos)
      << file_bytes(w.settings_file());

  std::filesystem::remove(w.entry());
  // Changing startAtSignIn would set the asked flag to true, but the change names the flag itself,
  // and that value is kept. With the entry already gone, turning it off is no error.
  EXPECT_EQ(w.set(R"({"startAtSignIn":false,"startAtSignInAsked":false})"), success(status(true, false, false, 0, false)))
      << "the question's own member wins";
  EXPECT_FALSE(std::filesystem::exists(w.entry()));
}

TEST(BackgroundSettings, AFailedRegistrationAnswersAutostartAndSavesNothingOfTheChange) {
  BackgroundWorld w;
  w.open_scheduled_library();
  // Root writes through permission bits, so a plain file where the folder should be is what
  // really stops the write.
  std::filesystem::create_directories(w.config());
  // The entry belongs in a folder named autostart, so a file of that name makes creating the
  // folder fail with Not a directory.
  std::ofstream(w.config() / "autostart") << "not a folder";
  const std::string settings_before = file_bytes(w.settings_file());

  // keepRunning travels in the same change to show that a failed registration holds back the
  // members that could have been saved.
  const IpcAnswer answer = w.set(R"({"startAtSignIn":true,"keepRunning":false})");
  EXPECT_EQ(answer, failure(fmt::format(R"({{"code":"autostart","message":"Start when I sign in couldn't be changed: could not make {}: Not a directory"}})",
                                        (w.config() / "autostart").string())));
  EXPECT_EQ(file_bytes(w.settings_file()), settings_before) << "keep-running still unset on disk";
  EXPECT_EQ(compact(file_bytes(w.settings_file())).find(R"("keepRunning":false)"), std::string::npos);
  // Keep-running is still on and library 7 is still scheduled, so the program goes on staying in
  // the tray.
  EXPECT_EQ(w.call("background_settings_get", "{}"), success(status(true, false, false, 1, true)));
  EXPECT_TRUE(w.world().handle().log_of("tooltip").empty()) << "nothing changed, so neither did the tooltip";
}

TEST(BackgroundSettings, KeepRunningOffAloneEndsStayingInTheTrayAndItsTooltip) {
  BackgroundWorld w;
  w.open_scheduled_library();
  // The value is on already, yet the command sets the tooltip again, which gives the first of the
  // two entries expected below.
  EXPECT_EQ(w.set(R"({"keepRunning":true})"), success(status(true, false, false, 1, true)));
  EXPECT_EQ(w.set(R"({"keepRunning":false})"), success(status(false, false, false, 1, false)));
  EXPECT_FALSE(std::filesystem::exists(w.entry())) << "start at sign-in was not asked about";
  // The log keeps the order of the calls: staying in the tray first, then idle once keep-running
  // is off.
  const std::vector<testing::FakeAction> tooltips = {{"tooltip", "", std::string(kTooltipStaysInTray)},
                                                     {"tooltip", "", std::string(kTooltipIdle)}};
  EXPECT_EQ(w.world().handle().log_of("tooltip"), tooltips);
  EXPECT_NE(compact(file_bytes(w.settings_file())).find(R"("keepRunning":false)"), std::string::npos);
}

TEST(BackgroundSettings, WithoutARegistrationFacilityOnlyStartAtSignInIsRefused) {
  // The plain world, without the facility that BackgroundWorld adds to its App.
  ShellWorld world;
  EXPECT_EQ(world.call("background_settings_set", R"({"change":{"startAtSignIn":true}})"),
            failure(R"({"code":"autostart","message":"Start when I sign in couldn't be changed: this computer offers no way to start programs at sign-in"})"));
  // A change that leaves start at sign-in out never needs the facility, so it is saved and
  // answered as usual.
  EXPECT_EQ(world.call("background_settings_set", R"({"change":{"keepRunning":false}})"),
            success(status(false, false, false, 0, false)));
  EXPECT_EQ(world.call("background_settings_get", "{}"), success(status(false, false, false, 0, false)));
}

TEST(BackgroundSettings, TheProgramsRegistrationIsItsOwnExecutableInTheConfigurationFolder) {
  tabrix::core::test::TempFolder folder;
  // Stands in for the environment: each variable but XDG_CONFIG_HOME reads as unset, so the entry
  // goes to the temporary folder and not to the configuration of whoever runs the test.
  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return (folder.path() / "cfg").string();
    return std::nullopt;
  };
  auto facility = program_start_at_sign_in(env);
  ASSERT_TRUE(facility.has_value()) << facility.error();
  ASSERT_TRUE((*facility)->set_registered(true).has_value());
  // On Linux this link leads to the running program, here the test binary, which must be the
  // executable named in the entry.
  EXPECT_EQ(platform::autostart_registered(folder.path() / "cfg", std::filesystem::read_symlink("/proc/self/exe")),
            true);
  EXPECT_EQ((*facility)->registered(), true);
  ASSERT_TRUE((*facility)->set_registered(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(platform::autostart_entry_path(folder.path() / "cfg")));
}

}  // namespace
}  // namespace qvr::shell
