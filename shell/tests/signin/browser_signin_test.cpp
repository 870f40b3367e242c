// The browser sign-in against the fake cloud (Node's HTTPS server, no code of ours), with the
// fake window system as the opener and the event sink, and the listener asked over plain HTTP by
// the test's own client: every way a callback can go, the one-time gate, the listener's three
// ways of stopping (its waits on a manual clock, its stop seen as a port that refuses) and the
// command's answers.

#include "signin/browser_signin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/loopback_listener.hpp"
#include "ipc/shell_world.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/cookie_jar.hpp"
#include "platform/http_client.hpp"
#include "cloud/cloud_proxy_state.hpp"
#include "cloud/cloud_session.hpp"
#include "cloud/signin_page.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/counting_tokens.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/ssl_cert_file.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

namespace asio = boost::asio;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::FakeCloudRecord;
using tabrix::core::test::TempFolder;
using tabrix::store::test::eventually;

// Expected for a missing, empty or wrong state and also for a missing code with the right state.
// The wording is written out here so that a change of the page's text shows up as a failing
// comparison.
constexpr std::string_view kForeign =
    "This sign-in link doesn't belong to the app's request. Choose Sign in in the app again.";
constexpr std::string_view kSignedInMessage =
    "Quorvia Desktop is signed in. You can close this tab and go back to the app.";
constexpr std::string_view kHandledMessage = "This sign-in was already used. You can close this tab.";

// Makes a real connection attempt each time and drops it at once without sending a request, so
// asking whether the port refuses does not use up a sign-in attempt.
bool refuses(std::uint16_t port) { return !tabrix::core::test::HttpClient(port).connected(); }

/// The parts of an opened sign-in address.
struct OpenedUrl {
  std::string url;
  std::string before_query;
  std::uint16_t port = 0;
  // Taken from the address as it stands, without percent-decoding, which suits tokens of URL-safe
  // characters.
  std::string state;
  std::string challenge;
};

// Gives the text after the first `from` up to the next `to`, or "" when `from` is absent. For
// "x?port=5173&state=S" with "?port=" and "&", start is 1, begin is 7 and the "&" is at 11, so
// four characters, "5173", come back.
std::string between(std::string_view text, std::string_view from, std::string_view to) {
  const std::size_t start = text.find(from);
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + from.size();
  // An empty `to` means up to the end; it needs its own branch because searching for "" would
  // match at `begin` and give nothing. When `to` is not found, the length npos - begin is huge and
  // substr cuts it at the end of the text.
  return std::string(text.substr(begin, to.empty() ? std::string_view::npos : text.find(to, begin) - begin));
}

OpenedUrl read_opened(std::string url) {
  OpenedUrl out;
  out.before_query = url.substr(0, url.find('?'));
  // The "?" in the mark requires the port to be the first parameter. Without it `between` gives ""
  // and stoul throws, so a malformed address ends the test here instead of leaving port 0.
  out.port = static_cast<std::uint16_t>(std::stoul(between(url, "?port=", "&")));
  out.state = between(url, "&state=", "&");
  // Reads to the end of the address, so a parameter added after the challenge would become part of
  // it and fail the token check in the tests.
  out.challenge = between(url, "&challenge=", "");
  // Moved last, because every line above still reads `url`.
  out.url = std::move(url);
  return out;
}

/// The shell as the sign-in sees it: the runtime on a thread of its own, a cloud connection to the
/// fake made as the proxy makes its own (pins, jar, session file with a key, pool), the fake
/// window system and a manual clock for the listener's waits.
class SigninRig {
 public:
  // `site_path` is appended to the site's origin, to try origins that end in slashes. `api_base`
  // replaces the fake's API address, so a test can send the redeem to a server of its own or to
  // something that is no URL.
  explicit SigninRig(const FakeCloud& fake, std::string site_path = "", std::optional<std::string> api_base = {}) {
    // Started in the body, when every member is already constructed. The work guard in `work_`
    // keeps run() from returning while nothing is queued yet.
    runner_ = std::thread([this] { io_.run(); });
    auto cloud = std::make_shared<cloud::CloudProxyState>();
    cloud->bases.api_base = api_base.value_or(fake.url("api.quorvia.localhost", "/api/"));
    cloud->bases.site_origin = fake.url("www.quorvia.localhost", site_path);
    cloud->cookie_jar = std::make_shared<platform::CookieJar>();
    platform::HttpClientOptions client;
    client.user_agent = "QuorviaDesktop/0.1.0";
    client.loopback_pins = {"api.quorvia.localhost"};
    // The client and the cloud state share one jar, so a cookie set by the redeem's answer is
    // visible through jar().
    client.cookies = cloud->cookie_jar;
    cloud->http_client = std::make_shared<const platform::HttpClient>(platform::real_clock(), client);
    cloud->session = std::make_shared<const cloud::CloudSessionFile>(session_path(), key());
    cloud->pool = pool_;
    cloud_ = cloud;
    auto app = std::make_shared<App>();
    app->cloud = cloud;
    // Each start through this App uses the same slot, which is how a later start reaches the
    // attempt before it.
    app->signin_slot = std::make_shared<SigninSlot>();
    app->handle = handle_;
    // The runtime posts to the same io_context that the runner thread drives, so the listener
    // makes progress while the test's own thread blocks in a request.
    app->runtime = program_runtime(io_.get_executor(), pool_);
    app_ = std::move(app);
  }
  // The thread is joined before any member goes away, because its handlers use them and because
  // destroying a joinable std::thread terminates the program. stop() makes run() return even when
  // a listener is still waiting on the manual clock.
  ~SigninRig() {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  SigninRig(const SigninRig&) = delete;
  SigninRig& operator=(const SigninRig&) = delete;

  // The tokens come from the secure source, so two starts draw different states, while the seeded
  // random and the manual clock keep the rest of the run repeatable.
  std::expected<void, std::string> start() {
    return start_browser_signin(handle_, app_, SigninSources{clock_, platform::secure_token_source(),
                                                            platform::seeded_random(7)});
  }
  /// Starts and gives the address the opener got.
  OpenedUrl started() {
    // A failed start is recorded but does not end the function, since gtest's ASSERT macros cannot
    // be used in a function that returns a value. The throw below does that job when there is no
    // address to read.
    const auto result = start();
    EXPECT_TRUE(result.has_value()) << result.error();
    const auto opened = handle_->log_of("open_url");
    if (opened.empty()) throw std::runtime_error("nothing was opened");
    // Takes the newest address, so a second call on the same rig describes the second attempt.
    return read_opened(opened.back().detail);
  }

  /// The events sent so far, "{name} {payload}".
  [[nodiscard]] std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& action : handle_->log_of("event")) out.push_back(action.target + " " + action.detail);
    return out;
  }

  [[nodiscard]] std::filesystem::path session_path() const { return folder_.path() / "cloud-session.bin"; }
  // Static and fixed, so that a test can build a second CloudSessionFile with the same key and
  // read back what the rig's own one saved.
  static platform::SecretBytes key() { return platform::SecretBytes(std::string(32, 'k')); }
  [[nodiscard]] platform::ManualClock& clock() { return *clock_; }
  [[nodiscard]] platform::CookieJar& jar() { return *cloud_->cookie_jar; }
  [[nodiscard]] const std::shared_ptr<const App>& app() const { return app_; }
  [[nodiscard]] testing::FakeAppHandle& handle() { return *handle_; }

  /// Waits until the listener's waits are parked: its deadline, and its grace once done fired.
  bool parked(std::size_t waits) {
    // The listener runs on another thread, so a test must see its waits on the clock before
    // advancing it; otherwise the time could pass before the wait that should notice it exists.
    return eventually([&] { return clock_->waiting() >= waits; });
  }

 private:
  TempFolder folder_;
  asio::io_context io_;
  // Optional, so that the destructor can give up the guard before the context itself is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<platform::BlockingPool> pool_ = std::make_shared<platform::BlockingPool>(1);
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<testing::FakeAppHandle> handle_ = std::make_shared<testing::FakeAppHandle>();
  std::shared_ptr<cloud::CloudProxyState> cloud_;
  std::shared_ptr<const App> app_;
};

/// The browser's first step: the site's answer to the opened address, through the client's own
/// TLS and pins; the "location" it sends the browser to, as "/callback?…" on the listener.
std::string site_redirect(const OpenedUrl& opened) {
  // A client apart from the rig's: it pins the site's host instead of the API's and is given no
  // jar, so nothing it receives can end up among the app's cookies.
  platform::HttpClientOptions options;
  options.loopback_pins = {"www.quorvia.localhost"};
  const platform::HttpClient browser(platform::real_clock(), options);
  asio::io_context io;
  std::optional<std::expected<platform::HttpReply, platform::HttpError>> reply;
  // The lambda is called in place and captures by reference. Its closure is a temporary that lives
  // until run_on returns, which is what keeps the captures valid while the coroutine is suspended.
  tabrix::store::test::run_on(io, [&]() -> asio::awaitable<void> {
    reply = co_await browser.send(platform::HttpRequest("GET", opened.url), platform::HttpCallLimits{});
  }());
  // The checks go from the outside in: no result at all, a transport error, then a status other
  // than 302. Only after them may the reply be read.
  if (!reply || !*reply || (*reply)->status != 302) throw std::runtime_error("the site gave no redirect");
  const std::string location(*(*reply)->header("location"));
  const std::string listener = "http://127.0.0.1:" + std::to_string(opened.port);
  // The comparison includes the port and the "/callback?" after it, so a redirect to another
  // listener, such as one left from an earlier start, is rejected rather than followed.
  if (!location.starts_with(listener + "/callback?")) throw std::runtime_error("redirected elsewhere: " + location);
  return location.substr(listener.size());
}

// Each call is a connection of its own and blocks until the answer is there. A missing answer
// throws, so that a test never compares against an empty reply.
tabrix::core::test::HttpAnswer ask(std::uint16_t port, std::string method, std::string target) {
  tabrix::core::test::HttpClient client(port);
  auto answer = client.exchange({std::move(method), std::move(target), {}, ""});
  if (!answer) throw std::runtime_error("the listener did not answer");
  return *answer;
}

// Gives the text as a quoted JSON string through the JSON writer, because event payloads are JSON
// and the messages contain characters such as the apostrophe in kForeign.
std::string json_text(std::string_view text) {
  std::string out;
  tabrix::core::json::write_string(out, text);
  return out;
}

// One fake cloud serves the whole suite, and each test starts with its records cleared, so the
// counts of calls are per test. Tests must not stop it; the one that needs a dead cloud makes its
// own.
class BrowserSignin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FakeCloud::installed()) return;
    fake_ = new FakeCloud();
    // Made after the fake because it needs the fake's CA bundle, and removed before it for the
    // same reason.
    trust_ = new tabrix::core::test::SslCertFile(fake_->ca_bundle_path().string());
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete fake_;
    trust_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Skipping happens here, per test, while the suite's setup merely returns early; without the
    // skip the next line would use a null `fake_`.
    if (!FakeCloud::installed()) GTEST_SKIP() << FakeCloud::missing_message();
    fake_->forget_records();
  }
  /// The fake's records of the redeem calls.
  static std::vector<FakeCloudRecord> redeems() {
    std::vector<FakeCloudRecord> out;
    for (FakeCloudRecord& r : fake_->records())
      if (r.url == "/api/v1/auth/RedeemDesktopSignIn") out.push_back(std::move(r));
    return out;
  }

  static inline FakeCloud* fake_ = nullptr;
  static inline tabrix::core::test::SslCertFile* trust_ = nullptr;
};

TEST(SigninSecretsTest, TheChallengeIsTheVerifiersS256AndTheSecretsComeVerifierFirst) {
  // Python's hashlib and base64 as the oracle of S256 (RFC 7636: base64url of the SHA-256 of the
  // verifier's ASCII, without "=").
  if (tabrix::core::test::has_program("python3")) {
    // Besides a fixed and a freshly drawn verifier, the list has the edges: 43 dashes and the
    // empty string. The script's [:-1] drops only the piece after the final line break, so the
    // empty verifier still gets its line.
    const std::vector<std::string> verifiers{"dBjftJeZ4CVP-mJ92K9CM3whbPxlR95VE4s9CPzWiMs",
                                             draw_signin_secrets(*platform::secure_token_source()).verifier,
                                             std::string(43, '-'), ""};
    const auto printed = tabrix::core::test::python_output(
        "import base64, hashlib, sys\n"
        "for v in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
        "    print(base64.urlsafe_b64encode(hashlib.sha256(v.encode('ascii')).digest()).decode().rstrip('='))\n",
        verifiers);
    ASSERT_TRUE(printed);
    std::string mine;
    // Adds a line break after each challenge, the last included, to match what Python's print
    // writes.
    for (const std::string& v : verifiers) mine += signin_challenge(v) + "\n";
    EXPECT_EQ(*printed, mine);
  }

  // A counting source makes the order of the draws visible: the first 32 bytes are 0xE0 to 0xFF
  // and must be the verifier, and the next 32 must be the state. Drawing the state first would
  // swap the two.
  tabrix::core::test::CountingTokens tokens(0xE0);
  const SigninSecrets secrets = draw_signin_secrets(tokens);
  std::string first;
  std::string second;
  for (int i = 0; i < 32; ++i) {
    first.push_back(static_cast<char>(0xE0 + i));
    // The sum passes 0xFF here: 0xE0 + 32 is 0x100, and the cast keeps the low byte, so the second
    // run is 0x00 to 0x1F.
    second.push_back(static_cast<char>(0xE0 + 32 + i));
  }
  EXPECT_EQ(secrets.verifier, tabrix::core::encode_base64url(first));
  EXPECT_EQ(secrets.state, tabrix::core::encode_base64url(second));
  // All three encode 32 bytes. That is 256 bits at 6 bits a character, so 43 characters without
  // padding.
  for (const std::string& text : {secrets.verifier, secrets.state, signin_challenge(secrets.verifier)})
    EXPECT_TRUE(tabrix::core::is_url_safe_token(text, 43)) << text;
}

TEST(SigninSecretsTest, ThePageAddressHasOneSlashBeforeItsPathHoweverManyTheOriginEndsIn) {
  for (const std::string_view origin : {"https://www.quorvia.localhost", "https://www.quorvia.localhost/",
                                        "https://www.quorvia.localhost///"})
    EXPECT_EQ(signin_page_url(origin, 5173, "S-_", "C9"),
              "https://www.quorvia.localhost/desktop-signin?port=5173&state=S-_&challenge=C9")
        << origin;
}

TEST(SigninShutdownTest, StopsAtOnceOnCancelAfterTheGraceOnDoneAndAtTheTimeLimit) {
  // No thread runs this context. The coroutine moves only inside settle(), so between two steps
  // the test can check exactly what has and has not happened.
  asio::io_context io;
  const auto random = platform::seeded_random(1);
  // The test keeps the senders, and run() moves the receivers into the coroutine, so one Signals
  // value serves one wait.
  struct Signals {
    platform::OneShotSender<bool> cancel, done;
    std::pair<platform::OneShotReceiver<bool>, platform::OneShotReceiver<bool>> receivers;
  };
  const auto signals = [&] {
    auto [cancel, cancel_rx] = platform::make_oneshot<bool>(io.get_executor());
    auto [done, done_rx] = platform::make_oneshot<bool>(io.get_executor());
    return Signals{std::move(cancel), std::move(done), {std::move(cancel_rx), std::move(done_rx)}};
  };
  const auto settle = [&] {
    // A poll that ran out of work leaves the context stopped, and a later poll would then return
    // without doing anything; restart() clears that.
    io.restart();
    io.poll();
  };
  // Starts the wait; `out` holds its outcome once it gave one.
  const auto run = [&](const std::shared_ptr<platform::ManualClock>& clock, Signals& s,
                       std::optional<SigninStop>& out) {
    // The clock's present time is passed as the start from which the time limit counts. The
    // completion handler writes `out` by reference, so `out` has to outlive the wait.
    asio::co_spawn(io,
                   signin_listener_shutdown(std::move(s.receivers.first), std::move(s.receivers.second), clock,
                                            clock->now(), random),
                   [&out](std::exception_ptr, SigninStop stop) { out = stop; });
    settle();
  };

  for (const bool dropped : {false, true}) {
    const auto clock = std::make_shared<platform::ManualClock>();
    Signals s = signals();
    std::optional<SigninStop> out;
    run(clock, s, out);
    EXPECT_FALSE(out);
    // Assigning an empty sender destroys the old one without a value being sent. Losing the sender
    // must stop the listener just as an explicit cancel does, or an abandoned attempt would keep
    // its port until the time limit.
    if (dropped) s.cancel = {};
    else s.cancel.send(true);
    settle();
    EXPECT_EQ(out, SigninStop::cancelled) << dropped;
    EXPECT_EQ(clock->waiting(), 0u) << "the other waits ended with it";
  }
  for (const bool dropped : {false, true}) {
    const auto clock = std::make_shared<platform::ManualClock>();
    Signals s = signals();
    std::optional<SigninStop> out;
    run(clock, s, out);
    if (dropped) s.done = {};
    else s.done.send(true);
    settle();
    // Two waits are on the clock: the time limit, still running, and the grace that `done`
    // started.
    EXPECT_EQ(clock->waiting(), 2u);
    // Goes to one millisecond before the end of the grace, then over it, so the test fixes the
    // exact moment and not just that the wait ends some time.
    clock->advance(kSigninGrace - std::chrono::milliseconds(1));
    settle();
    EXPECT_FALSE(out) << "within the grace";
    clock->advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(out, SigninStop::done) << dropped;
  }
  {
    const auto clock = std::make_shared<platform::ManualClock>();
    Signals s = signals();
    std::optional<SigninStop> out;
    run(clock, s, out);
    // The same two-step check for the limit when no signal ever comes. Both senders stay alive in
    // `s`, since a dropped one would count as its signal.
    clock->advance(kSigninTimeLimit - std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(out);
    clock->advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(out, SigninStop::timedOut);
  }
  {
    // A cancel during the grace still stops at once.
    const auto clock = std::make_shared<platform::ManualClock>();
    Signals s = signals();
    std::optional<SigninStop> out;
    run(clock, s, out);
    s.done.send(true);
    settle();
    // The clock has not moved, so the outcome can only come from the cancel; it takes precedence
    // over the `done` that was already received.
    s.cancel.send(true);
    settle();
    EXPECT_EQ(out, SigninStop::cancelled);
  }
}

TEST(SigninListenerTest, AListenerThatIsNotOpenEndsAtOnceWithOneWarning) {
  asio::io_context io;
  const tabrix::core::trace::test::CaptureEvents capture;
  // Both senders are held as locals until the test ends, and nothing advances the manual clock.
  // The listener therefore gets no signal and no timeout, and run_on returning at all shows that
  // the unopened acceptor ended it.
  auto [cancel, cancel_rx] = platform::make_oneshot<bool>(io.get_executor());
  auto [done, done_rx] = platform::make_oneshot<bool>(io.get_executor());
  auto state = std::make_shared<SigninCallbackState>();
  tabrix::store::test::run_on(io, run_signin_listener(asio::ip::tcp::acceptor(io), make_signin_routes(state),
                                                      std::move(cancel_rx), std::move(done_rx),
                                                      SigninSources{std::make_shared<platform::ManualClock>(),
                                                                    platform::secure_token_source(),
                                                                    platform::seeded_random(3)}));
  const auto events = capture.events();
  // The exact count matters: a listener that retried the failing accept would log the warning
  // again and again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tabrix::core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "quorvia_desktop::signin");
  EXPECT_EQ(events[0].message, "the browser sign-in listener stopped");
  EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{std::string("the listener is not open")}));
}

TEST_F(BrowserSignin, TheSiteSendsTheBrowserBackAndTheRedeemPassesTheProofKey) {
  SigninRig rig(*fake_);
  const OpenedUrl opened = rig.started();
  EXPECT_EQ(opened.before_query, fake_->url("www.quorvia.localhost", "/desktop-signin"));
  EXPECT_TRUE(opened.url.ends_with("&challenge=" + opened.challenge));
  EXPECT_TRUE(tabrix::core::is_url_safe_token(opened.state, 43)) << opened.state;
  EXPECT_TRUE(tabrix::core::is_url_safe_token(opened.challenge, 43)) << opened.challenge;

  // A HEAD first, as a link scanner's: it spends nothing.
  const std::string callback = site_redirect(opened);
  // The same callback address is used for HEAD and then for GET. HEAD gives the page's status and
  // type with no body, and the checks below show that it sent no event and made no redeem call.
  const auto head = ask(opened.port, "HEAD", callback);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("content-type"), std::string(cloud::kSigninPageType));
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(redeems().empty());

  const auto answer = ask(opened.port, "GET", callback);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.field("content-type"), std::string(cloud::kSigninPageType));
  EXPECT_EQ(answer.body, cloud::signin_page("Signed in", kSignedInMessage));
  // The payload is the JSON null, so the event tells the views that the sign-in worked and carries
  // no data about it.
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signed-in null"});

  const std::vector<FakeCloudRecord> calls = redeems();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The redeem comes from the app and not from a page, yet it carries the site's origin as
  // configured and a referer of that origin plus one "/".
  EXPECT_EQ(calls[0].origin, fake_->url("www.quorvia.localhost", ""));
  EXPECT_EQ(calls[0].header("referer"), fake_->url("www.quorvia.localhost", "/"));
  EXPECT_EQ(calls[0].header("content-type"), "application/json");
  EXPECT_EQ(calls[0].header("user-agent"), "QuorviaDesktop/0.1.0");

  std::vector<std::string> names;
  for (const platform::Cookie& c : rig.jar().cookies()) names.push_back(c.name);
  EXPECT_EQ(names, std::vector<std::string>{"qvr_session"});
  // The file was saved before the page went out.
  const auto kept = cloud::CloudSessionFile(rig.session_path(), SigninRig::key()).load(platform::real_clock());
  // Loaded from disk with the same path and key, and compared by value with the cookie in the jar,
  // so both hold the same session.
  ASSERT_EQ(kept->cookies().size(), 1u);
  EXPECT_EQ(kept->cookies()[0].value, rig.jar().cookies()[0].value);

  // Once done, the listener lives out its grace and then refuses.
  ASSERT_TRUE(rig.parked(2));
  // The clock has not moved yet, so the port must still accept connections; only the advance by
  // the grace below closes it.
  EXPECT_FALSE(refuses(opened.port));
  rig.clock().advance(kSigninGrace);
  EXPECT_TRUE(eventually([&] { return refuses(opened.port); }));
}

struct CallbackCase {
  std::string_view what;
  /// The target, with_state's marks in it.
  std::string target;
  // Title and message together make the expected page. The message alone, as JSON, is also the
  // payload expected in the failure event.
  std::string_view title;
  std::string message;
};

/// `target` with "{state}" as the attempt's state and "{off}" as that state one character off.
std::string with_state(std::string target, const std::string& state) {
  std::string off = state;
  // Changes the character at index 20 of the 43 to "A", or to "B" if it already is "A". The result
  // is therefore certain to differ, while its length and its URL-safe alphabet stay right.
  off[20] = off[20] == 'A' ? 'B' : 'A';
  for (const auto& [mark, value] : {std::pair<std::string_view, const std::string&>{"{state}", state}, {"{off}", off}}) {
    // Only the first occurrence of each mark is replaced. A state holds no braces, so the value
    // put in for one mark can never be taken for the other.
    const std::size_t at = target.find(mark);
    if (at != std::string::npos) target.replace(at, mark.size(), value);
  }
  return target;
}

TEST_F(BrowserSignin, EveryFailedCallbackTellsTheTabAndTheViewsAndEndsTheAttempt) {
  // The first five rows are turned away before the code is looked at by the cloud; in the last
  // three the code picks the fake's answer. An unknown code gets its own sentence, and other
  // failures name the status.
  const CallbackCase cases[] = {
      {"no query", "/callback", "Not signed in", std::string(kForeign)},
      {"no code", "/callback?state={state}", "Not signed in", std::string(kForeign)},
      {"no state", "/callback?code=abc", "Not signed in", std::string(kForeign)},
      {"an empty state", "/callback?code=abc&state=", "Not signed in", std::string(kForeign)},
      {"the state one character off", "/callback?code=abc&state={off}", "Not signed in", std::string(kForeign)},
      {"an unknown code", "/callback?code=unknown&state={state}", "Not signed in",
       "This sign-in has expired or was already used. Choose Sign in in the app again."},
      {"a cloud that answers 503", "/callback?code=status-503&state={state}", "Not signed in",
       "Signing in failed (503). Choose Sign in in the app again."},
      {"a cloud that answers 500", "/callback?code=status-500&other=1&state={state}", "Not signed in",
       "Signing in failed (500). Choose Sign in in the app again."},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a rig of its own, since any of these callbacks uses up the attempt.
    SigninRig rig(*fake_);
    const OpenedUrl opened = rig.started();
    const std::string target = with_state(c.target, opened.state);
    const auto answer = ask(opened.port, "GET", target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.field("content-type"), std::string(cloud::kSigninPageType));
    EXPECT_EQ(answer.body, cloud::signin_page(c.title, c.message));
    EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signin-failed " + json_text(c.message)});
    // A failed attempt leaves no session behind, neither in memory nor on disk.
    EXPECT_TRUE(rig.jar().cookies().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.session_path()));

    // A second callback finds the attempt taken, whatever it brings.
    const auto again = ask(opened.port, "GET", "/callback?code=status-503&state=" + opened.state);
    // This callback carries the right state, and still gets the "already used" page. So a callback
    // with a foreign state ends the attempt as well, and the real one cannot follow it.
    EXPECT_EQ(again.body, cloud::signin_page("Already handled", kHandledMessage));
    EXPECT_EQ(rig.events().size(), 1u) << "no event for the second";

    ASSERT_TRUE(rig.parked(2));
    EXPECT_FALSE(refuses(opened.port)) << "the grace runs on the listener's clock";
    rig.clock().advance(kSigninGrace);
    EXPECT_TRUE(eventually([&] { return refuses(opened.port); }));
  }
}

TEST_F(BrowserSignin, AQueryTheReaderRefusesLeavesTheAttemptWaitingAndOtherRoutesAreNotThere) {
  SigninRig rig(*fake_);
  const OpenedUrl opened = rig.started();
  // A repeated `state` is refused while the query is read, before the attempt is taken. That is
  // the difference from a wrong state, which is read successfully and ends the attempt.
  const auto twice = ask(opened.port, "GET", "/callback?state=a&code=x&state=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `state`");
  EXPECT_EQ(ask(opened.port, "GET", "/").status, 404);
  EXPECT_EQ(ask(opened.port, "GET", "/callback/x").status, 404);
  const auto post = ask(opened.port, "POST", "/callback?code=x&state=" + opened.state);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.field("allow"), "GET,HEAD");
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(redeems().empty());

  // The real callback still works after a bad query, unknown paths and a POST carrying the right
  // state, which shows that none of them took the attempt.
  const auto answer = ask(opened.port, "GET", site_redirect(opened));
  EXPECT_EQ(answer.body, cloud::signin_page("Signed in", kSignedInMessage));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signed-in null"});
}

TEST_F(BrowserSignin, WhileTheFirstCallbackIsRedeemingASecondIsAlreadyHandled) {
  // A cloud of the test's own that holds the redeem's answer until the test lets it go.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Set on the holding server's thread and read on the test's, hence atomic.
  std::atomic<bool> reached{false};
  test::LoopbackListener holding([&](asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf head;
    (void)asio::read_until(socket, head, "\r\n\r\n", ec);
    // Set only after the read of the request's head returns, so once the test sees it, the first
    // callback has taken the attempt and is waiting for the cloud.
    reached = true;
    released.wait();
    // A 204 without a body or a cookie is enough for the redeem to count as a success, as the
    // "Signed in" page below shows.
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n")), ec);
  });
  holding.serve_one();
  // Releases the held answer once, either when called or at the end of the scope. It is declared
  // after `holding`, so if a start in between throws, the handler is let go before its listener is
  // destroyed.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      // A second set_value would throw, and from the destructor that would end the program; the
      // flag makes the destructor do nothing after the explicit call.
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { (*this)(); }
  } let_go{release};

  SigninRig rig(*fake_, "", "http://127.0.0.1:" + std::to_string(holding.port()) + "/api/");
  const OpenedUrl opened = rig.started();
  const std::string callback = "/callback?code=c&state=" + opened.state;
  // Runs on another thread because ask() blocks until the answer, which does not come before
  // let_go().
  auto first = std::async(std::launch::async, [&] { return ask(opened.port, "GET", callback); });
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  // Answered while the first redeem is still held, so the attempt is marked as taken before the
  // cloud is called and not after it replied.
  EXPECT_EQ(ask(opened.port, "GET", callback).body, cloud::signin_page("Already handled", kHandledMessage));
  EXPECT_TRUE(rig.events().empty()) << "nothing is sent before the first ends, and nothing for the second";
  let_go();
  EXPECT_EQ(first.get().body, cloud::signin_page("Signed in", kSignedInMessage));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signed-in null"});
}

TEST_F(BrowserSignin, AnOriginEndingInSlashesIsSentWithAllOfThemAndTheAddressWithOne) {
  // The origin ends in three slashes. The page's address reduces them to one, but the redeem's
  // headers use the origin as it stands, so the referer, with its added "/", ends in four.
  SigninRig rig(*fake_, "///");
  const OpenedUrl opened = rig.started();
  EXPECT_EQ(opened.before_query, fake_->url("www.quorvia.localhost", "/desktop-signin"));
  EXPECT_EQ(ask(opened.port, "GET", site_redirect(opened)).body, cloud::signin_page("Signed in", kSignedInMessage));
  const std::vector<FakeCloudRecord> calls = redeems();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].origin, fake_->url("www.quorvia.localhost", "///"));
  EXPECT_EQ(calls[0].header("referer"), fake_->url("www.quorvia.localhost", "////"));
}

TEST_F(BrowserSignin, AnApiBaseThatIsNoUrlFailsWithoutAnyCall) {
  SigninRig rig(*fake_, "", "not a url");
  // The start succeeds all the same: the API base is not looked at until a callback has to be
  // redeemed.
  const OpenedUrl opened = rig.started();
  const std::string message = "The app's sign-in address is not valid.";
  // Asked directly and not through site_redirect, whose request would go to the fake and spoil the
  // check that no call at all was recorded.
  EXPECT_EQ(ask(opened.port, "GET", "/callback?code=c&state=" + opened.state).body,
            cloud::signin_page("Not signed in", message));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signin-failed " + json_text(message)});
  EXPECT_TRUE(fake_->records().empty());
}

TEST_F(BrowserSignin, ANewStartStopsTheListenerBeforeAtOnceAndOnlyItsOwnCallbackCounts) {
  SigninRig rig(*fake_);
  const OpenedUrl first = rig.started();
  const OpenedUrl second = rig.started();
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first.state, second.state);
  // The manual clock stands still, so neither the grace nor the time limit can have closed the
  // first port; only the cancel from the second start can.
  EXPECT_TRUE(eventually([&] { return refuses(first.port); })) << "with no time passing on its clock";
  // The first attempt's state arrives at the second listener and is foreign there, so a tab left
  // from the earlier start cannot complete the later one.
  EXPECT_EQ(ask(second.port, "GET", "/callback?code=c&state=" + first.state).body,
            cloud::signin_page("Not signed in", kForeign));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signin-failed " + json_text(kForeign)});
}

TEST_F(BrowserSignin, WithoutACallbackTheListenerClosesAtItsTimeLimitAndSendsNothing) {
  SigninRig rig(*fake_);
  const OpenedUrl opened = rig.started();
  // One wait, the time limit, is expected here, since no callback has started a grace.
  ASSERT_TRUE(rig.parked(1));
  rig.clock().advance(kSigninTimeLimit - std::chrono::seconds(1));
  EXPECT_FALSE(refuses(opened.port));
  // Brings the total to one second past the limit.
  rig.clock().advance(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return refuses(opened.port); }));
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(fake_->records().empty());
}

TEST_F(BrowserSignin, TheCommandAnswersNullOrTheSigninErrorWithTheOpenersText) {
  SigninRig rig(*fake_);
  // Sends the command through the real dispatcher with a registry of its own for each call, so the
  // same lambda can run against either App.
  const auto call = [](const std::shared_ptr<const App>& app) {
    AppRegistry registry;
    registry.register_app(app);
    auto spy = std::make_shared<test::AnswerSpy>();
    IpcCall ipc = test::json_call("signin_browser", "{}");
    ipc.resolver = spy->resolver(spy);
    // The future is taken before the dispatch, and get() then blocks until the command has
    // answered, on whichever thread that happens.
    auto first = spy->first.get_future();
    EXPECT_TRUE(dispatch_command(registry, std::move(ipc)));
    return first.get();
  };
  EXPECT_EQ(call(rig.app()), test::success("null"));
  ASSERT_EQ(rig.handle().log_of("open_url").size(), 1u);

  // The opener's own rule refuses an address that is not the web's; nothing is opened.
  auto odd = std::make_shared<App>(*rig.app());
  auto cloud = std::make_shared<cloud::CloudProxyState>();
  cloud->bases.site_origin = "javascript:alert(1)//";
  cloud->http_client = rig.app()->cloud->http_client;
  odd->cloud = cloud;
  EXPECT_EQ(call(odd),
            test::failure(R"({"code":"signin","message":"the sign-in address is not one the opener may open"})"));
  EXPECT_EQ(rig.handle().log_of("open_url").size(), 1u) << "nothing more was opened";

  // The system's opener fails: its words are the message, and the listener waits on.
  rig.handle().fail_open_url("no handler for https");
  EXPECT_EQ(call(rig.app()), test::failure(R"({"code":"signin","message":"no handler for https"})"));
  const auto opened = rig.handle().log_of("open_url");
  // The fake logs the address even when its opener fails, so the test can read the port from it
  // and check that the listener is up.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_FALSE(refuses(read_opened(opened.back().detail).port));
}

/// While it lives, this process opens no new file, socket or pipe: the limit of open files is 0
/// (those open stay usable).
class NoNewFiles {
 public:
  // Lowers only the soft limit. The hard limit keeps its value, which is what lets the destructor
  // raise the soft one again without special rights.
  NoNewFiles() {
    if (::getrlimit(RLIMIT_NOFILE, &kept_) != 0) throw std::runtime_error("the file limit does not read");
    rlimit none = kept_;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::runtime_error("the file limit cannot be lowered");
  }
  ~NoNewFiles() { (void)::setrlimit(RLIMIT_NOFILE, &kept_); }
  // A copy would put the limit back when it is destroyed, while the original is still meant to
  // hold it down.
  NoNewFiles(const NoNewFiles&) = delete;
  NoNewFiles& operator=(const NoNewFiles&) = delete;

 private:
  rlimit kept_{};
};

TEST_F(BrowserSignin, AStartWhoseListenerCannotBeMadeHasStoppedTheOneBeforeAllTheSame) {
  SigninRig rig(*fake_);
  const OpenedUrl first = rig.started();
  std::expected<void, std::string> second;
  {
    // The limit applies to the whole process, so the scope covers nothing but the start. The
    // checks after it open sockets themselves: refuses() would report any port as refusing while
    // the limit is 0.
    const NoNewFiles none;
    second = rig.start();
  }
  ASSERT_FALSE(second);
  // The start passes on the system's own text for too many open files as its error.
  EXPECT_EQ(second.error(), std::error_code(EMFILE, std::system_category()).message());
  EXPECT_TRUE(eventually([&] { return refuses(first.port); })) << "with no time passing on its clock";
  EXPECT_EQ(rig.handle().log_of("open_url").size(), 1u);
  // The slot is empty afterwards: the earlier attempt was taken out and stopped, and the failed
  // one was never put in its place.
  EXPECT_FALSE(rig.app()->signin_slot->holds());
}

TEST(BrowserSigninFailure, ACloudThatIsGoneIsOneWarningAndTheReachSentence) {
  if (!FakeCloud::installed()) GTEST_SKIP() << FakeCloud::missing_message();
  // A cloud of this test's own, because it is stopped halfway and the suite's shared one must go
  // on serving the other tests.
  FakeCloud fake;
  const tabrix::core::test::SslCertFile trust(fake.ca_bundle_path().string());
  SigninRig rig(fake);
  const OpenedUrl opened = rig.started();
  // Fetched while the cloud still runs, since the redirect comes from the site; only the redeem
  // then meets a cloud that is gone.
  const std::string callback = site_redirect(opened);
  fake.stop();
  // Capturing begins after the start and the redirect, so the events come from the callback alone.
  const tabrix::core::trace::test::CaptureEvents capture;
  const std::string message = "The app could not reach Quorvia to finish signing in.";
  EXPECT_EQ(ask(opened.port, "GET", callback).body, cloud::signin_page("Not signed in", message));
  EXPECT_EQ(rig.events(), std::vector<std::string>{"qvr://signin-failed " + json_text(message)});
  std::vector<tabrix::core::trace::test::CapturedEvent> warnings;
  for (auto& e : capture.events())
    if (e.level == tabrix::core::trace::Level::Warn) warnings.push_back(std::move(e));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quorvia_desktop::cloud");
  EXPECT_EQ(warnings[0].message, "desktop sign-in redeem failed");
  ASSERT_EQ(warnings[0].fields, std::vector<std::string>{"error"});
  const std::string& error = std::get<std::string>(warnings[0].values.at(0));
  EXPECT_FALSE(error.empty());
  // The error text is searched for the state and for "code=", as a transport error that quoted its
  // request could otherwise carry them into the log.
  EXPECT_EQ(error.find(opened.state), std::string::npos) << "the callback's query is never logged";
  EXPECT_EQ(error.find("code="), std::string::npos);
}

}  // namespace
}  // namespace qvr::shell
