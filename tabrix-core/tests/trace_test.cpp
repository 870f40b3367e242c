// The tracing facility: delivery to an installed subscriber, the log facility without one, and
// the log record's text.
#include "tabrix-core/trace.hpp"

#include <gtest/gtest.h>

#include <array>

#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::core::trace {
namespace {

// The names pair with an event's values by position: the text tests show `tenant=3` and
// `error=disk full` built from the first and second value.
constexpr std::string_view kEventFields[] = {"tenant", "error"};
constexpr EventDef kWarnDef{Level::Warn, "tabrix_test::trace", "a warning", kEventFields, "trace_test.cpp", 7};
constexpr EventDef kInfoDef{Level::Info, "tabrix_test::trace", "a note", kEventFields, "trace_test.cpp", 8};
// It has no fields and a target of its own, so it covers the event that must arrive without
// values.
constexpr EventDef kDebugDef{Level::Debug, "tabrix_test::other", "a detail", {}, "trace_test.cpp", 9};

// Emits one warning, one note and one detail, in that order, which the tests rely on when they
// index the result. Each goes out only if `enabled` says so, so a test sees both the decision and
// the delivery. `first` cuts the values to the definition's field count: two for the first two
// events, none for the detail.
void emit_each() {
  const std::array<FieldValue, 2> values{std::uint64_t{3}, std::string_view("disk full")};
  for (const EventDef* def : {&kWarnDef, &kInfoDef, &kDebugDef}) {
    if (enabled(*def)) emit(*def, std::span(values).first(def->fields.size()));
  }
}

TEST(Trace, SubscriberReceivesEachEventOnceWithItsValues) {
  // At Trace this log would take all three events, so its emptiness at the end comes from the
  // subscriber and not from a level.
  test::CaptureLog log(Level::Trace);  // a subscriber takes the events away from the log
  test::CaptureEvents capture;
  emit_each();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_test::trace");
  EXPECT_EQ(events[0].message, "a warning");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "error"}));
  EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{3u, "disk full"}));
  EXPECT_EQ(events[1].message, "a note");
  EXPECT_EQ(events[2].level, Level::Debug);
  EXPECT_TRUE(events[2].values.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Trace, SubscriberInterestDecidesWhatIsEnabled) {
  struct WarningsOnly final : Subscriber {
    // Levels compare by severity, with Error above Warn, so the query for Error below is accepted
    // and the one for Info is not.
    bool enabled(Level level, std::string_view target) const override {
      return level >= Level::Warn && target == "tabrix_test::trace";
    }
    void event(const EventDef&, std::span<const FieldValue>) override { ++received; }
    int received = 0;
  };
  test::CaptureLog log(Level::Trace);
  auto subscriber = std::make_shared<WarningsOnly>();
  // `set_subscriber` returns the one it replaces. Keeping it lets the test put the earlier state
  // back.
  auto previous = set_subscriber(subscriber);
  EXPECT_TRUE(enabled(Level::Error, "tabrix_test::trace"));
  EXPECT_FALSE(enabled(Level::Warn, "tabrix_test::other"));
  EXPECT_FALSE(enabled(Level::Info, "tabrix_test::trace"));
  // One of the three gets through: the note fails on its level, the detail on both level and
  // target.
  emit_each();
  EXPECT_EQ(subscriber->received, 1);
  // Removed, the events go to the log again.
  EXPECT_EQ(set_subscriber(previous), subscriber);
  emit_each();
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(Trace, WithoutSubscriberTheLogLevelDecides) {
  struct Case {
    std::optional<Level> level;
    std::vector<std::string> lines;
  };
  // A line reads level, target, text and file, parted by bars. Each lower level adds one event,
  // while at Error and with logging off none of the three passes.
  const Case cases[] = {
      {Level::Warn, {"warning|tabrix_test::trace|a warning tenant=3 error=disk full|trace_test.cpp"}},
      {Level::Info,
       {"warning|tabrix_test::trace|a warning tenant=3 error=disk full|trace_test.cpp",
        "info|tabrix_test::trace|a note tenant=3 error=disk full|trace_test.cpp"}},
      {Level::Debug,
       {"warning|tabrix_test::trace|a warning tenant=3 error=disk full|trace_test.cpp",
        "info|tabrix_test::trace|a note tenant=3 error=disk full|trace_test.cpp",
        "debug|tabrix_test::other|a detail|trace_test.cpp"}},
      {Level::Error, {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    test::CaptureLog log(c.level);
    EXPECT_EQ(max_log_level(), c.level);
    // The level is tested first because an empty optional must not be dereferenced; with logging
    // off the expected answer is false.
    EXPECT_EQ(enabled(kWarnDef), c.level && *c.level <= Level::Warn);
    emit_each();
    EXPECT_EQ(log.lines(), c.lines) << (c.level ? level_name(*c.level) : "off");
  }
}

TEST(Trace, RecordTextKeepsOneEventOnOneLine) {
  // The largest 64-bit number must come out undamaged. The space after `\x01` ends the escape;
  // without it the `e` of `end` would count as another hex digit.
  const std::array<FieldValue, 2> values{std::uint64_t{18446744073709551615u},
                                         std::string_view("line one\nline two\r\t\x01 end")};
  EXPECT_EQ(render(kWarnDef, values),
            "a warning tenant=18446744073709551615 error=line one\\nline two\\r\\t\\u{1} end");
  EXPECT_EQ(render(kDebugDef, {}), "a detail");
}

}  // namespace
}  // namespace tabrix::core::trace
