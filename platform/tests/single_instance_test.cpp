// The single-instance hand-over: one first copy per data folder, later launches handing their
// command line to it, in one process and across processes, racing or meeting a starting copy or a
// stale socket; the line's bounds and form; the caller's user checked. Python's json reads what a
// launch sends and writes lines our reader takes.
#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "argv_line.hpp"
#include "platform/xdg_folders.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::BytePipe;
using tabrix::core::test::ChildProcess;
using tabrix::core::test::StartGate;

/// A runtime folder with a short path: a socket's path must fit in 108 bytes, which a test's
/// temporary folder deep in a build tree may not leave room for.
class ShortFolder {
 public:
  ShortFolder() {
    std::string pattern = "/tmp/qsi-XXXXXX";
    // The call replaces the X's inside the string itself, so the pattern holds the real folder
    // name afterwards. A constructor cannot use the fatal assertions of the test library, hence
    // the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ShortFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ShortFolder(const ShortFolder&) = delete;
  ShortFolder& operator=(const ShortFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// What a first copy was handed, with a wait for a number of launches.
struct Launches {
  // Guards the list, which the callback fills while the test's own thread waits on it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> argvs;

  OnSecondLaunch callback() {
    // The callback keeps a pointer to this object, so it must not be called once the object is
    // gone.
    return [this](std::vector<std::string> argv) {
      std::lock_guard lock(mutex);
      argvs.push_back(std::move(argv));
      arrived.notify_all();
    };
  }
  /// Bounded only so that a broken hand-over fails the test instead of hanging it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is tested before the first sleep, so launches that arrived before this call
    // count too. The result is false only if fewer than `count` have come when the time is up.
    return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return argvs.size() >= count; });
  }
};

// Copies each C string, so a pointer into a temporary needs to live only until the call returns.
std::vector<std::string> args(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(SingleInstance, ALaterLaunchHandsItsCommandLineToTheFirstCopyOfTheSameDataFolder) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  // The result holds one of three things: a listener for the first copy, a mark that the line was
  // handed over, or a string saying why neither happened. The failure message reads the string,
  // which is there only if no listener or hand-over was returned.
  auto first = acquire_single_instance(runtime.path(), data, args({"/usr/bin/q"}));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(first)) << std::get<std::string>(first);
  Launches launches;
  // Serving has to begin before the next acquire: that call is made on this same thread and comes
  // back only once the running copy has answered.
  std::get<InstanceListener>(first).serve(launches.callback());

  // An empty argument must not be dropped, and the line feed inside the last one must travel
  // escaped, because a bare line feed ends the message.
  const auto sent = args({"/usr/bin/q", "A.QVRR", "--autostart", "", "caf\xc3\xa9 \"x\"\n"});
  // The same folder written otherwise is the same folder.
  auto second = acquire_single_instance(runtime.path(), runtime.path() / "." / "data", sent);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(second)) << std::get<std::string>(second);
  ASSERT_TRUE(launches.wait_for(1));
  EXPECT_EQ(launches.argvs.at(0), sent);

  // Another data folder has a first copy of its own.
  auto other = acquire_single_instance(runtime.path(), runtime.path() / "other", args({"/usr/bin/q"}));
  EXPECT_TRUE(std::holds_alternative<InstanceListener>(other));

  struct stat info {};
  ASSERT_EQ(::stat((runtime.path() / kInstanceFolderName).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may do everything,
  // group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SingleInstance, ALaunchInAnotherProcessHandsOverAndTheSocketGoesWithTheFirstCopy) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  auto first = acquire_single_instance(runtime.path(), data, args({"q"}));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(first));
  // Copied now, because the listener that knows the path is destroyed before the path is checked.
  const std::filesystem::path socket = std::get<InstanceListener>(first).socket_path();
  // Forked before the listener has a thread; the child's connection waits in the queue meanwhile.
  ChildProcess child([&] {
    auto result = acquire_single_instance(runtime.path(), data, args({"q", "B.qvrr"}));
    return std::holds_alternative<HandedOver>(result) ? 0 : 1;
  });
  Launches launches;
  // Must come before the wait for the child, which cannot finish until its line has been answered.
  std::get<InstanceListener>(first).serve(launches.callback());
  EXPECT_EQ(child.wait(), 0);
  ASSERT_TRUE(launches.wait_for(1));
  EXPECT_EQ(launches.argvs.at(0), args({"q", "B.qvrr"}));

  // Assigning another alternative destroys the listener held in the variant, and with it the
  // socket file must go.
  first = std::string("gone");
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::holds_alternative<InstanceListener>(acquire_single_instance(runtime.path(), data, args({"q"}))))
      << "the next launch is first again";
}

TEST(SingleInstance, OfLaunchesRacingEachOtherExactlyOneIsFirstAndTheOthersHandOverToIt) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  constexpr std::size_t kLaunches = 6;
  const auto reports =
      tabrix::core::test::run_reporting_children(kLaunches, [&](std::size_t which, int out, StartGate& gate) {
        // Holds each child until the gate opens, so that their acquires fall close together and
        // really compete.
        gate.wait_in_child();
        auto result = acquire_single_instance(runtime.path(), data, args({"q", std::to_string(which).c_str()}));
        std::string report;
        if (auto* listener = std::get_if<InstanceListener>(&result)) {
          Launches launches;
          listener->serve(launches.callback());
          // The first copy must stay alive until all 5 others have handed over. If it left earlier
          // its socket would go too, and a late child would rightly become first, giving two
          // firsts.
          const bool all = launches.wait_for(kLaunches - 1);
          report = all ? "first" : "first, short of launches";
        } else if (std::holds_alternative<HandedOver>(result)) {
          report = "handed";
        } else {
          // A failure travels to the parent as its own text, matches neither known word there and
          // is shown as the test's failure.
          report = std::get<std::string>(result);
        }
        return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
      });
  std::size_t firsts = 0;
  std::size_t handed = 0;
  for (const auto& report : reports) {
    EXPECT_EQ(report.exit, 0);
    if (report.output == "first") ++firsts;
    else if (report.output == "handed") ++handed;
    else ADD_FAILURE() << report.output;
  }
  EXPECT_EQ(firsts, 1u);
  EXPECT_EQ(handed, kLaunches - 1);
}

TEST(SingleInstance, ALaunchWaitsForACopyThatHoldsTheLockButDoesNotListenYet) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  BytePipe locked;
  BytePipe go_on;
  ChildProcess starting([&] {
    SingleInstanceOptions options;
    // Runs in the child while it holds the lock and before it listens. The child tells the parent
    // it has got there, then blocks until the parent lets it go on, so the state in between lasts
    // as long as the test needs.
    options.after_lock = [&] {
      (void)locked.send('L');
      (void)go_on.receive();
    };
    auto result = acquire_single_instance(runtime.path(), data, args({"q"}), options);
    auto* listener = std::get_if<InstanceListener>(&result);
    if (listener == nullptr) return 2;
    Launches launches;
    listener->serve(launches.callback());
    // The exit codes tell the failures apart: 2 means this copy never became first, 3 that the
    // launch did not come or brought another command line.
    return launches.wait_for(1) && launches.argvs[0] == args({"q", "late.qvrr"}) ? 0 : 3;
  });
  // After this byte the lock is known to be held, so nothing below depends on how fast the child
  // starts.
  ASSERT_EQ(locked.receive(), 'L');

  // A launch that gives up sooner than the starting copy listens says why.
  SingleInstanceOptions impatient;
  // The starting copy cannot listen before it gets its byte further down, so this launch is
  // certain to run out of time, however short or long the wait.
  impatient.starting_wait = std::chrono::milliseconds(60);
  auto gave_up = acquire_single_instance(runtime.path(), data, args({"q", "x"}), impatient);
  ASSERT_TRUE(std::holds_alternative<std::string>(gave_up));
  EXPECT_NE(std::get<std::string>(gave_up).find("another copy is starting"), std::string::npos);

  // Started before the other copy is let go. Whether it meets the held lock or the socket already
  // listening, it has to end by handing over.
  ChildProcess later([&] {
    auto result = acquire_single_instance(runtime.path(), data, args({"q", "late.qvrr"}));
    return std::holds_alternative<HandedOver>(result) ? 0 : 1;
  });
  (void)go_on.send('G');
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(starting.wait(), 0);
}

TEST(SingleInstance, AStaleSocketWithNobodyListeningIsTakenOver) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  // The same path that acquiring works out from these two folders, so the dead socket lies exactly
  // where a launch will look.
  const std::filesystem::path socket = instance_socket_path(runtime.path(), data);
  // Binding needs the parent folder to exist, and it must be private, as a folder others can write
  // to is refused.
  ASSERT_TRUE(ensure_private_folder(socket.parent_path()));
  {
    // Bound but never listening: closing the descriptor leaves the file behind, and a connection
    // to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // a copy that ended without removing its socket
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto first = acquire_single_instance(runtime.path(), data, args({"q"}));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(first)) << std::get<std::string>(first);
  Launches launches;
  std::get<InstanceListener>(first).serve(launches.callback());
  // Shows that the socket was replaced by a working one, not merely that the old file was
  // tolerated.
  EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(runtime.path(), data, args({"q", "s"}))));
  EXPECT_TRUE(launches.wait_for(1));
}

TEST(SingleInstance, AnInstanceFolderOthersCouldWriteToIsRefused) {
  ShortFolder runtime;
  const std::filesystem::path folder = runtime.path() / kInstanceFolderName;
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The mode given to mkdir is cut down by the process's umask, so the open permissions are set in
  // a step of their own.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto refused = acquire_single_instance(runtime.path(), runtime.path() / "data", args({"q"}));
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find("writable by other users"), std::string::npos);
}

/// Connects to `socket`, sends `bytes`, ends its side and gives all that comes back until the other
/// side closes.
std::string talk_to(const std::filesystem::path& socket, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy has no length check; the path fits because the tests keep their runtime folder short.
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  while (!bytes.empty()) {
    // Without the flag, writing to a side that has already closed would raise SIGPIPE and end the
    // whole test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the other side closed on a line it refused
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[256];
  // Stops at 0, when the other side closed, and at -1, an error; so a connection dropped without
  // an answer gives the empty string either way.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(SingleInstance, LinesPastTheBoundsOrOutOfFormAreClosedWithNothingDelivered) {
  ShortFolder runtime;
  auto first = acquire_single_instance(runtime.path(), runtime.path() / "data", args({"q"}));
  ASSERT_TRUE(std::holds_alternative<InstanceListener>(first));
  auto& listener = std::get<InstanceListener>(first);
  Launches launches;
  listener.serve(launches.callback());

  // {"argv":["xx…"]} of exactly the bound, and one byte more.
  const std::string frame = R"({"argv":[""]})";
  // The frame with an empty argument is 13 bytes, so the bound less 13 letters fill the line
  // exactly. The line feed sent after it is not counted in the bound.
  const std::string at_bound = R"({"argv":[")" + std::string(kMaxArgvLineBytes - frame.size(), 'x') + R"("]})";
  ASSERT_EQ(at_bound.size(), kMaxArgvLineBytes);
  const std::string past_bound = R"({"argv":[")" + std::string(kMaxArgvLineBytes - frame.size() + 1, 'x') + R"("]})";
  std::string too_many = R"({"argv":[)";
  // Running up to and including the bound gives one argument too many; the loop below stops before
  // it and gives exactly the number allowed.
  for (std::size_t i = 0; i <= kMaxArgvArguments; ++i) too_many += i == 0 ? R"("a")" : R"(,"a")";
  too_many += "]}";
  std::string just_enough = R"({"argv":[)";
  for (std::size_t i = 0; i < kMaxArgvArguments; ++i) just_enough += i == 0 ? R"("a")" : R"(,"a")";
  just_enough += "]}";

  EXPECT_EQ(talk_to(listener.socket_path(), past_bound + "\n"), "");
  // The reader has to refuse on length alone here, since waiting for a line feed would wait for
  // one that never comes.
  EXPECT_EQ(talk_to(listener.socket_path(), std::string(kMaxArgvLineBytes + 10, 'x')), "") << "no line end at all";
  EXPECT_EQ(talk_to(listener.socket_path(), too_many + "\n"), "");
  // A key besides argv is refused rather than passed over, though the argv part is well formed.
  EXPECT_EQ(talk_to(listener.socket_path(), R"({"argv":["a"],"cwd":"/"})" "\n"), "");
  EXPECT_EQ(talk_to(listener.socket_path(), R"({"argv":["a")"), "") << "closed before the line ended";
  EXPECT_EQ(talk_to(listener.socket_path(), at_bound + "\n"), "ok\n");
  EXPECT_EQ(talk_to(listener.socket_path(), just_enough + "\n"), "ok\n");
  ASSERT_TRUE(launches.wait_for(2));
  // The callback may run on another thread, so the list is read under its lock.
  std::lock_guard lock(launches.mutex);
  // The refused lines were all sent before the two good ones, so one delivered by mistake would
  // show up as an extra entry.
  ASSERT_EQ(launches.argvs.size(), 2u) << "only the lines within the bounds were delivered";
  EXPECT_EQ(launches.argvs[0].at(0).size(), kMaxArgvLineBytes - frame.size());
  EXPECT_EQ(launches.argvs[1].size(), kMaxArgvArguments);
}

/// A connection to `socket`, which has sent `bytes` and is left open.
int connected_to(const std::filesystem::path& socket, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  // Counts on a single send taking everything, which holds for the short texts used here. With no
  // bytes it returns 0, equal to the size, so a silent connection passes as well.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  return fd;
}

/// Whether the other side closed `fd`, with nothing sent first, within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd wait{fd, POLLIN, 0};
  // 0 means that the time ran out and -1 an error; neither shows that the other side closed.
  if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte = 0;
  // The poll wakes for data as well as for a close. Only a read of 0 bytes is the close; a byte
  // that arrived reads as 1 and gives false.
  return ::recv(fd, &byte, 1, 0) == 0;
}

/// The first copy of `data`, waiting `line_wait` for each line and handing launches to
/// `launches`, with a silent connection and one that sent half a line.
struct QuietPeers {
  QuietPeers(const std::filesystem::path& runtime, const std::filesystem::path& data,
             std::chrono::milliseconds line_wait, Launches& launches) {
    SingleInstanceOptions options;
    options.line_wait = line_wait;
    auto first = acquire_single_instance(runtime, data, args({"q"}), options);
    if (!std::holds_alternative<InstanceListener>(first)) std::abort();
    // The listener is moved out of the local result, which ends with this constructor, so that
    // serving goes on for as long as this object lives.
    listener.emplace(std::move(std::get<InstanceListener>(first)));
    listener->serve(launches.callback());
    silent = connected_to(listener->socket_path(), "");
    unfinished = connected_to(listener->socket_path(), R"({"argv":["a")");
  }
  // The body runs before the members are destroyed, so both connections are closed first and the
  // listener goes after them.
  ~QuietPeers() {
    ::close(silent);
    ::close(unfinished);
  }
  QuietPeers(const QuietPeers&) = delete;
  QuietPeers& operator=(const QuietPeers&) = delete;

  // Optional because the listener can be had only from the acquire in the constructor's body,
  // after the members have been set up.
  std::optional<InstanceListener> listener;
  int silent = -1;
  int unfinished = -1;
};

TEST(SingleInstance, SilentConnectionsHoldBackNoLaunchAndGoOnceTheirWaitIsOver) {
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  {
    // The first copy waits for their lines far longer than a launch waits for its answer: a
    // launch read only after them would give up.
    Launches launches;
    // Declared after the launches, so it is destroyed before them and the listener's callback does
    // not outlive what it points to.
    QuietPeers peers(runtime.path(), data, std::chrono::seconds(60), launches);
    auto handed = acquire_single_instance(runtime.path(), data, args({"q", "A.qvrr"}));
    EXPECT_TRUE(std::holds_alternative<HandedOver>(handed)) << std::get<std::string>(handed);
    ASSERT_TRUE(launches.wait_for(1));
    EXPECT_EQ(launches.argvs.at(0), args({"q", "A.qvrr"}));
  }
  // Once their wait is over both are closed, with nothing delivered.
  Launches launches;
  QuietPeers peers(runtime.path(), data, std::chrono::milliseconds(50), launches);
  // The 30 s is only a limit for a broken listener; the close is due after the 50 ms given above.
  EXPECT_TRUE(closed_within(peers.silent, std::chrono::seconds(30)));
  EXPECT_TRUE(closed_within(peers.unfinished, std::chrono::seconds(30)));
  std::lock_guard lock(launches.mutex);
  EXPECT_TRUE(launches.argvs.empty());
}

TEST(SingleInstance, TheCallersUserIsReadFromTheSocketAndOnlyTheSameUserMayHandOver) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends of the pair were made by this process, so the user at the other end is our own.
  EXPECT_EQ(socket_peer_uid(pair[0]), ::getuid());
  ::close(pair[0]);
  ::close(pair[1]);
  // A failed lookup must give no user at all. A 0 in its place would read as root.
  EXPECT_EQ(socket_peer_uid(-1), std::nullopt);
  const uid_t own = ::getuid();
  EXPECT_TRUE(peer_may_hand_over(own, own));
  EXPECT_FALSE(peer_may_hand_over(own + 1, own));
  // Picks a user that surely differs from our own: for 1000 it is 0, which is root, and when the
  // test itself runs as root it is 65534.
  EXPECT_FALSE(peer_may_hand_over(0 == own ? 65534 : 0, own)) << "not even root for another user";
  // A caller whose user could not be read is refused like a stranger.
  EXPECT_FALSE(peer_may_hand_over(std::nullopt, own));
}

/// A stand-in for the running copy at the socket of `data`: answers each of `answers` to one
/// connection, in turn, and keeps the bytes each connection sent.
class FakeRunningCopy {
 public:
  FakeRunningCopy(const std::filesystem::path& runtime, const std::filesystem::path& data,
                  std::vector<std::string> answers) {
    const std::filesystem::path socket = instance_socket_path(runtime, data);
    if (!ensure_private_folder(socket.parent_path())) std::abort();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    // Bound and listening before the thread starts, so a launch made right after the constructor
    // can connect and waits in the queue until it is accepted.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
      std::abort();
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string& answer : answers) {
        // One connection is accepted for each answer, so a test must make exactly as many launches
        // as it gave answers; with fewer, the thread stays here and the destructor's join never
        // returns.
        const int connection = ::accept(fd_, nullptr, nullptr);
        std::string got;
        char buffer[4096];
        while (got.find('\n') == std::string::npos) {
          const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
          // Ends the reading when the caller closes or fails before its line feed; what came so
          // far is still kept.
          if (n <= 0) break;
          got.append(buffer, static_cast<std::size_t>(n));
        }
        {
          // Kept before the answer goes: the launch that reads it may ask for what was kept next.
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(got));
        }
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~FakeRunningCopy() {
    // The thread accepts on the descriptor, so it must have ended before the descriptor is closed.
    thread_.join();
    ::close(fd_);
  }
  FakeRunningCopy(const FakeRunningCopy&) = delete;
  FakeRunningCopy& operator=(const FakeRunningCopy&) = delete;
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which the caller can read while the thread adds more.
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST(SingleInstance, WhatALaunchSendsIsOneJsonLineThatPythonReadsAndOnlyOkCountsAsTaken) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  ShortFolder runtime;
  const std::filesystem::path data = runtime.path() / "data";
  const auto sent = args({"/usr/bin/q", "caf\xc3\xa9.qvrr", "a \"b\"\\c", "\t", ""});
  std::vector<std::string> wire;
  {
    // The first launch is answered with acceptance and the second with something else, which has
    // to count as a refusal.
    FakeRunningCopy fake(runtime.path(), data, {"ok\n", "no\n"});
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(runtime.path(), data, sent)));
    auto refused = acquire_single_instance(runtime.path(), data, sent);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), "the running copy refused the command line");
    wire = fake.received();
  }
  ASSERT_EQ(wire.size(), 2u);
  ASSERT_TRUE(wire[0].ends_with("\n"));
  EXPECT_EQ(wire[0].find('\n'), wire[0].size() - 1) << "one line, nothing after it";
  // The line goes to Python as hex and the arguments come back as hex, one to a line, so quotes,
  // tabs and line feeds in them cannot blur where an argument ends.
  const auto read = tabrix::core::test::python_output(R"(
import json, sys
line = bytes.fromhex(open(sys.argv[1]).read().split()[0]).decode("utf-8")
doc = json.loads(line)
assert list(doc) == ["argv"], doc
for a in doc["argv"]:
    print(a.encode("utf-8").hex())
)",
                                                      std::vector<std::string>{tabrix::core::test::hex_line(wire[0])});
  ASSERT_TRUE(read);
  std::string expected;
  // An empty argument becomes an empty line, so a lost one would still show.
  for (const std::string& arg : sent) expected += tabrix::core::test::hex_line(arg) + "\n";
  EXPECT_EQ(*read, expected);
}

// Covers what an encoder has to get right: quotes and backslashes, control characters with and
// without a short escape, DEL, and UTF-8 of two, three and four bytes up to the last three-byte
// code point, U+FFFF.
const std::vector<std::string> kArgvSamples = {
    "/usr/bin/quorvia-desktop", "", "A.QVRR", "--autostart", "quote \" and back\\slash", "tab\tnew\nline\rcr",
    "\x01\x1f\x7f", "caf\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80", "/slash/", "\xef\xbf\xbf",
};

TEST(ArgvLine, PythonsJsonReadsTheLineALaunchSends) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  auto line = encode_argv_line(kArgvSamples);
  ASSERT_TRUE(line) << line.error();
  ASSERT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one line";
  const auto read = tabrix::core::test::python_output(R"(
import json, sys
line = open(sys.argv[1], encoding="utf-8").read().splitlines()[0]
doc = json.loads(line)
assert list(doc) == ["argv"]
for a in doc["argv"]:
    print(a.encode("utf-8").hex())
)",
                                                      std::vector<std::string>{line->substr(0, line->size() - 1)});
  ASSERT_TRUE(read);
  std::string expected;
  for (const std::string& arg : kArgvSamples) expected += tabrix::core::test::hex_line(arg) + "\n";
  EXPECT_EQ(*read, expected);
}

TEST(ArgvLine, TheReaderTakesWhatPythonsJsonWrites) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> hex;
  for (const std::string& arg : kArgvSamples) hex.push_back(tabrix::core::test::hex_line(arg));
  const auto written = tabrix::core::test::python_output(R"(
import json, sys
args = [bytes.fromhex(h).decode("utf-8") for h in open(sys.argv[1]).read().split("\n")[:-1]]
print(json.dumps({"argv": args}))
print(json.dumps({"argv": args}, ensure_ascii=False, indent=None, separators=(" , ", " : ")))
)",
                                                         hex);
  ASSERT_TRUE(written);
  // Kept in a named string because the two lines below are views into it.
  const std::string text = *written;
  const std::size_t end = text.find('\n');
  // Cuts the two lines without their line feeds. For "ab\ncd\n" the size is 6 and the first end is
  // 2, so the second view starts at 3 and has 6 - 2 - 2 = 2 characters.
  for (const std::string_view line : {std::string_view(text).substr(0, end),
                                      std::string_view(text).substr(end + 1, text.size() - end - 2)}) {
    auto argv = decode_argv_line(line);
    ASSERT_TRUE(argv) << argv.error() << " in " << line;
    EXPECT_EQ(*argv, kArgvSamples);
  }
}

TEST(ArgvLine, LinesOutOfTheFormAreRefused) {
  using namespace std::literals;
  // The entries run from a wrong shape through bad escapes and halves of surrogate pairs to bad
  // UTF-8: a cut sequence, an overlong slash, an encoded surrogate and U+110000, one past the last
  // code point. The sv suffix keeps the length, so the last entry does not end at its zero byte.
  const std::string_view refused[] = {
      ""sv,
      "[]"sv,
      R"({})"sv,
      R"({"argv":"a"})"sv,
      R"({"argv":[1]})"sv,
      R"({"argv":["a",]})"sv,
      R"({"argv":["a"]} x)"sv,
      R"({"argv":["a"],"argv":["b"]})"sv,
      R"({"other":["a"]})"sv,
      R"({"argv":["a"])"sv,
      R"({"argv":["\ud83d"]})"sv,
      R"({"argv":["\ude00"]})"sv,
      R"({"argv":["\ud83d\u0041"]})"sv,
      R"({"argv":["\u0000"]})"sv,
      R"({"argv":["\x"]})"sv,
      R"({"argv":["\u12g4"]})"sv,
      "{\"argv\":[\"raw\ttab\"]}"sv,
      "{\"argv\":[\"\xc3\"]}"sv,
      "{\"argv\":[\"\xc0\xaf\"]}"sv,
      "{\"argv\":[\"\xed\xa0\x80\"]}"sv,
      "{\"argv\":[\"\xf4\x90\x80\x80\"]}"sv,
      "{\"argv\":[\"nul\0\"]}"sv,
  };
  for (const std::string_view line : refused) EXPECT_FALSE(decode_argv_line(line)) << line;
  // White space between the parts is allowed, and an empty list is a valid command line of no
  // arguments, not an error.
  EXPECT_EQ(decode_argv_line(R"( { "argv" : [ ] } )"), std::vector<std::string>{});
  // Takes escapes that a writer may use but need not, with hex digits in either case. The pair
  // joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the four bytes f0 9f 98 80.
  EXPECT_EQ(decode_argv_line(R"({"argv":["\/\b\f\u00e9\uD83D\uDE00"]})"),
            std::vector<std::string>{"/\b\f\xc3\xa9\xf0\x9f\x98\x80"});
  EXPECT_FALSE(encode_argv_line(std::vector<std::string>{"not utf-8 \xff"}));
  // The length of 4 keeps the zero byte in the string; without it the argument would be plain
  // "nul" and be accepted.
  EXPECT_FALSE(encode_argv_line(std::vector<std::string>{std::string("nul\0", 4)}));
  // The sender keeps the same bound on the number of arguments as the reader, so such a line is
  // refused before it is sent.
  EXPECT_FALSE(encode_argv_line(std::vector<std::string>(kMaxArgvArguments + 1, "a")));
}

}  // namespace
}  // namespace qvr::platform
