/*
 * Tests how the shell's context is built from a table of frontend files: the configuration it
 * carries, its security policy and its window icon, whether found, missing or unreadable. The
 * builder is handed a table of at most one file, whose bytes are wrapped in a Brotli stream made
 * here, so a lookup runs through the table and the decoder. What the build logs is part of what is
 * checked, so a capture or a subscriber has to be in place before the build starts. The tests that
 * build on a separate thread install their own subscriber and put the earlier one back before they
 * assert anything.
 */
#include "shell/state/shell_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/png_cases.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

using tabrix::core::trace::Level;
using tabrix::core::trace::test::CaptureEvents;

// A Brotli stream (RFC 7932) that stores `bytes` as they are: a 16-bit window, uncompressed
// meta-blocks of at most 65,536 bytes and an empty last one. Any decoder must take it.
std::vector<std::uint8_t> stored_brotli_stream(const std::vector<std::uint8_t>& bytes) {
  // `bit` is the position of the next bit to write. Five bytes make a header of 1 + 1 + 2 + 16 + 1
  // = 21 bits, padded to 24, which gives 40 00 10 in hex, then the five bytes, then 03 for the
  // empty last block.
  std::vector<std::uint8_t> out;
  std::size_t bit = 0;
  // Writes the low `bits` bits of `value`, lowest first, filling each byte from its low end. A
  // zero byte is added whenever the position reaches a byte boundary, so out.back() is the byte
  // that holds the current bit.
  const auto put = [&](std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++bit) {
      if (bit % 8 == 0) out.push_back(0);
      out.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (bit % 8));
    }
  };
  // Skips to the end of the byte already begun. Its unwritten bits stay zero because each byte
  // starts as zero.
  const auto align = [&] { bit = out.size() * 8; };
  put(0, 1);  // WBITS 16
  // Empty input skips the loop, and the stream is then the window bit and the two closing bits,
  // the single byte 06.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, bytes.size() - at);
    put(0, 1);                                   // ISLAST
    put(0, 2);                                   // MNIBBLES: 4
    // n is at least 1 because `at` is below the size, so n - 1 can't wrap, and a full block gives
    // 65,535, the largest value 16 bits hold.
    put(static_cast<std::uint32_t>(n - 1), 16);  // MLEN - 1
    put(1, 1);                                   // ISUNCOMPRESSED
    // The format starts uncompressed bytes on a byte boundary, and a decoder skips the padding
    // before them.
    align();
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    // The copied bytes did not pass through put, so the position is moved past them and the next
    // put opens a fresh byte.
    bit = out.size() * 8;
  }
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  return out;
}

// A table of one file, or of none: with one entry every key hashes to slot 0, so any seed and
// pair lay it out.
class OneFileTable {
 public:
  OneFileTable() = default;
  // The entry is made from the members, not the arguments. That relies on key_ and stream_ being
  // declared before entry_, since members are initialized in the order of their declaration.
  OneFileTable(std::string_view key, const std::vector<std::uint8_t>& bytes)
      : key_(key), stream_(stored_brotli_stream(bytes)), entry_{key_, stream_} {}
  OneFileTable(const OneFileTable&) = delete;
  OneFileTable& operator=(const OneFileTable&) = delete;

  // The table is given the addresses of pair_ and entry_, so this object has to outlive every use
  // of it. An empty key means no file, and the table is then left as it was default-made.
  [[nodiscard]] FrontendAssetTable table() const {
    FrontendAssetTable t;
    if (!key_.empty()) {
      t.assets.displacements = {&pair_, 1};
      t.assets.entries = {&entry_, 1};
    }
    return t;
  }

 private:
  std::string key_;
  std::vector<std::uint8_t> stream_;
  AssetEntry entry_;
  DisplacementPair pair_;
};

// Writes the PNG cases into `folder` and picks one by name. The result is empty both when the
// cases could not be written and when none has that name, so callers assert on it before using the
// picture.
std::optional<test::PngCase> oracle_case(const tabrix::core::test::TempFolder& folder, std::string_view name) {
  const auto cases = test::write_png_cases(folder.path());
  if (!cases) return std::nullopt;
  for (const test::PngCase& c : *cases)
    if (c.name == name) return c;
  return std::nullopt;
}

// Notes the stack size of the thread each event is emitted on: the missing icon's warning comes
// from the builder's own thread.
class StackSizeOfEmitter final : public tabrix::core::trace::Subscriber {
 public:
  // Runs on the thread that emits, so pthread_self is the thread being measured. A failed query is
  // recorded as 0 rather than left out, which keeps one entry for each event and makes the failure
  // show as a wrong size.
  void event(const tabrix::core::trace::EventDef&, std::span<const tabrix::core::trace::FieldValue>) override {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &size);
      ::pthread_attr_destroy(&attributes);
    }
    // The event arrives on the builder's thread while sizes() is called from the test's, so both
    // take the lock.
    std::lock_guard lock(mutex_);
    sizes_.push_back(size);
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

// Throws from the first event: the missing icon's warning, emitted in the middle of the build.
class ThrowingSubscriber final : public tabrix::core::trace::Subscriber {
 public:
  void event(const tabrix::core::trace::EventDef&, std::span<const tabrix::core::trace::FieldValue>) override {
    throw std::runtime_error("refused");
  }
};

// The empty table makes the build warn about its icon, and the subscriber throws out of that
// warning. An exception that left the thread's function would call std::terminate, so the build
// has to catch it and hand back an error. The exception's own text, "refused", is not part of that
// error.
TEST(ShellContextTest, ABuildThatThrowsOnItsThreadIsReportedRatherThanEndingTheProcess) {
  const OneFileTable files;
  const auto previous = tabrix::core::trace::set_subscriber(std::make_shared<ThrowingSubscriber>());
  const auto built = build_shell_context_on_thread(files.table());
  // Put back before the assertions, because a failed ASSERT returns at once and would leave the
  // throwing subscriber in place for later tests.
  tabrix::core::trace::set_subscriber(previous);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "the shell configuration failed while it was built");
}

TEST(ShellContextTest, TheContextBuiltOnItsThreadHoldsTheBuiltInConfiguration) {
  const OneFileTable files;
  const auto stacks = std::make_shared<StackSizeOfEmitter>();
  const auto previous = tabrix::core::trace::set_subscriber(stacks);
  const auto built = build_shell_context_on_thread(files.table());
  tabrix::core::trace::set_subscriber(previous);
  // Checks two things at once: exactly one event was emitted, and its thread had a stack of 8 <<
  // 20 = 8,388,608 bytes.
  EXPECT_EQ(stacks->sizes(), std::vector<std::size_t>{std::size_t{8} << 20});
  ASSERT_TRUE(built.has_value()) << built.error();
  const ShellContext& context = *built;
  const ShellConfig& config = context.config;

  EXPECT_EQ(config.product_name, "Quorvia");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.quorvia.desktop");
  // The description is compared with itself, so any text passes here. The two checks after it ask
  // that it is not empty and stays on one line.
  EXPECT_EQ(context.package, (PackageInfo{"Quorvia", SemanticVersion{0, 1, 0, "", ""}, "", context.package.description,
                                          "quorvia-desktop"}));
  EXPECT_FALSE(context.package.description.empty());
  EXPECT_EQ(context.package.description.find('\n'), std::string::npos);

  ASSERT_EQ(config.windows.size(), 1U);
  const WindowConfig* main = config.window("main");
  // Comparing addresses shows that window() points into config.windows rather than at a copy, and
  // it also rules out null before `main` is used.
  ASSERT_EQ(main, &config.windows.front());
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quorvia");
  EXPECT_EQ(main->size, (WindowSize{1440, 900}));
  EXPECT_EQ(main->min_size, (WindowSize{1024, 640}));
  EXPECT_EQ(main->max_size, std::nullopt);
  EXPECT_EQ(main->position, std::nullopt);
  struct Setting {
    std::string_view name;
    bool value;
    bool expected;
  };
  const Setting settings[] = {
      {"create", main->create, true},
      {"visible", main->visible, true},
      {"decorated", main->decorated, true},
      {"resizable", main->resizable, true},
      {"maximizable", main->maximizable, true},
      {"minimizable", main->minimizable, true},
      {"closable", main->closable, true},
      {"focus", main->focus, true},
      {"center", main->center, false},
      {"fullscreen", main->fullscreen, false},
      {"maximized", main->maximized, false},
      {"transparent", main->transparent, false},
      {"always_on_top", main->always_on_top, false},
      {"drag_drop_enabled", main->drag_drop_enabled, false},
  };
  for (const Setting& s : settings) EXPECT_EQ(s.value, s.expected) << s.name;

  const std::map<std::string, std::string, std::less<>> directives{
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  EXPECT_EQ(config.security_policy.directives, directives);
  EXPECT_EQ(config.security_policy.never_modified, std::vector<std::string>{"style-src"});

  EXPECT_EQ(config.dev_url, (ShellUrl{"https", "localhost", 4210, "/"}));
  EXPECT_EQ(config.frontend_dist, "../../frontend/dist/desktop/browser");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_TRUE(config.plugins.empty());
  EXPECT_EQ(config.updater, std::nullopt);

  EXPECT_EQ(context.app_icon, std::nullopt);
  EXPECT_EQ(context.tray_icon, std::nullopt);
  EXPECT_TRUE(context.plugin_page_scripts.empty());
  // An exact count, so adding or removing an allowed permission means changing this number too.
  EXPECT_EQ(context.permissions.allowed.size(), 105U);
  EXPECT_TRUE(context.permissions.check_command_access("plugin:window|close", "main", "main", CallOrigin::local()));
  // A table without files still gives an assets object, one that lists nothing.
  ASSERT_NE(context.assets, nullptr);
  EXPECT_TRUE(context.assets->iterate_assets().empty());
}

TEST(ShellContextTest, FontOriginsOfTheBuildFollowTheirDirectivesAfterOneSpace) {
  // The first origin goes to font-src and the second to style-src. The count of nine equals that
  // of the built-in policy, so the origins extend directives that exist and add none.
  const SecurityPolicy policy = build_security_policy("https://files.fonts.test", "https://styles.fonts.test");
  EXPECT_EQ(policy.directives.size(), 9U);
  EXPECT_EQ(policy.directives.at("font-src"), "'self' data: https://files.fonts.test");
  EXPECT_EQ(policy.directives.at("style-src"), "'self' 'unsafe-inline' https://styles.fonts.test");
  EXPECT_EQ(policy.directives.at("script-src"), "'self'");
}

TEST(ShellContextTest, TheDefaultWindowIconIsTheTablesPngDecodedAtThirtyTwoPixels) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  tabrix::core::test::TempFolder folder;
  const auto icon = oracle_case(folder, "rgba-32");
  ASSERT_TRUE(icon.has_value());
  // The icon is found only under this exact key. The test passes when the lookup, the Brotli
  // decoding and the PNG decoding all succeed.
  const OneFileTable files("/icons/quorvia-32.png", icon->png);

  const CaptureEvents events;
  const ShellContext context = build_shell_context(files.table());
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(*context.default_window_icon, (RgbaImage{32, 32, icon->rgba}));
  EXPECT_TRUE(events.events().empty());
}

TEST(ShellContextTest, WithoutItsIconTheContextHasNoneAndOneWarning) {
  const OneFileTable files;
  const CaptureEvents events;
  const ShellContext context = build_shell_context(files.table());
  EXPECT_EQ(context.default_window_icon, std::nullopt);
  const auto seen = events.events();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].level, Level::Warn);
  EXPECT_EQ(seen[0].target, "qvr_shell::config");
}

TEST(ShellContextTest, TheIconIsReadAtTheSystemSizeOrThirtyTwoWhereThatIsNoSize) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  tabrix::core::test::TempFolder folder;
  const auto icon = oracle_case(folder, "rgb-32");
  ASSERT_TRUE(icon.has_value());
  const std::vector<std::uint8_t> not_png{'n', 'o', 't'};
  struct Case {
    std::string_view name;
    std::optional<std::vector<std::uint8_t>> png;
    int size;
    bool loads;
  };
  // Zero and -5 are no sizes, so 32 is used and the 32-pixel picture loads. 16 is a real size that
  // the picture doesn't have, so it is refused rather than scaled.
  const Case cases[] = {
      {"32", icon->png, 32, true},          {"zero", icon->png, 0, true},
      {"negative", icon->png, -5, true},    {"another size", icon->png, 16, false},
      {"missing", std::nullopt, 32, false}, {"not a PNG", not_png, 32, false},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count below belongs to that case alone: none for a load,
    // one for a failure.
    const CaptureEvents events;
    const std::optional<RgbaImage> loaded = load_default_window_icon(c.png, c.size);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    if (loaded) {
      EXPECT_EQ(loaded->rgba, icon->rgba) << c.name;
    }
    EXPECT_EQ(events.events().size(), c.loads ? 0U : 1U) << c.name;
  }
}

}  // namespace
}  // namespace qvr::shell
