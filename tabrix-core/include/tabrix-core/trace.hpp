#pragma once
// The tracing facility: log events with a fixed level, target, message and named fields, handed
// to one process-wide subscriber, or to the log facility (spdlog's default logger) when no
// subscriber is installed.
//
// An event's definition is constant and lives beside the code that emits it; the emitting place
// supplies only the field values, in the definition's order. It asks `enabled` first (so values
// that are costly to build are built only when someone listens) and then calls `emit`; where the
// values are at hand already, `emit_if_enabled` does both.
//
// Without a subscriber, an event whose level the log facility's maximum level admits becomes one
// log record: the same level, the event's target as the record's logger name, the definition's
// source file and line, and the text "message field=value ...". Texts in field values are written
// as they are, with control characters escaped, so that one event stays one line.
//
// Every function here is safe to call from any thread at once. A subscriber is called on the
// emitting thread, with no lock of the facility held, possibly from several threads at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tabrix::core::trace {

/// Levels in rising severity; each maps one to one to the log facility's level of the same name.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

/// The constant part of an event. Definitions are constants with static storage: subscribers may
/// keep references to them.
struct EventDef {
  Level level = Level::Info;
  /// The module path of the emitting code, e.g. "tabrix_engine::storage".
  std::string_view target;
  /// The event's `message` field.
  std::string_view message;
  /// The names of the further fields, in the order of their values.
  std::span<const std::string_view> fields;
  /// Where the event is emitted, for the log record: a source file name (`__FILE__`) and line.
  const char* file = "";
  std::uint32_t line = 0;
};

/// One field value, borrowed for the duration of the emission.
using FieldValue = std::variant<std::uint64_t, std::string_view>;

/// Receives every event emitted while it is installed.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  /// Whether this subscriber wants events of `level` from `target` at all; asked before each
  /// emission. Every event by default.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const;
  /// One event, exactly once per emission. `values` has one value per name of `def.fields`.
  virtual void event(const EventDef& def, std::span<const FieldValue> values) = 0;
};

/// Installs `subscriber` for the whole process, replacing the one before (given back); nullptr
/// removes it, so that events go to the log facility again. An emission that has already picked
/// the old subscriber still finishes with it (the facility holds its own reference meanwhile).
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

/// The log facility's maximum level: records below it are dropped; nothing means no records at
/// all. Also applied to every spdlog logger registered now (spdlog::set_level), so that direct
/// spdlog users agree. INFO until set.
void set_max_log_level(std::optional<Level> level);
[[nodiscard]] std::optional<Level> max_log_level() noexcept;

namespace detail {
// The facility's state that every check reads, inline and without a lock: events in hot loops
// (one per decoded row) are asked about far more often than they are emitted.
extern constinit std::atomic<bool> has_subscriber;
extern constinit std::atomic<int> max_log_level;
[[nodiscard]] bool subscriber_enabled(Level level, std::string_view target);
}  // namespace detail

/// Whether an event of `level` from `target` goes anywhere: the installed subscriber's interest,
/// or without one the log facility's maximum level.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) {
  if (detail::has_subscriber.load(std::memory_order_acquire)) return detail::subscriber_enabled(level, target);
  return static_cast<int>(level) >= detail::max_log_level.load(std::memory_order_relaxed);
}
[[nodiscard]] inline bool enabled(const EventDef& def) { return enabled(def.level, def.target); }

/// Hands one event to the subscriber, or without one to the log facility when its level admits
/// it. `values` holds one value per name of `def.fields`, in order. Never fails: a log facility
/// that throws loses the record.
void emit(const EventDef& def, std::span<const FieldValue> values);

/// `emit` with `values` (numbers as std::uint64_t, texts as anything that converts to
/// std::string_view), one per name of `def.fields`, in order.
template <class... V>
void emit_values(const EventDef& def, const V&... values) {
  const std::array<FieldValue, sizeof...(V)> all{FieldValue(values)...};
  emit(def, all);
}

/// `emit_values` when the event is `enabled`: for values that cost nothing to pass.
template <class... V>
void emit_if_enabled(const EventDef& def, const V&... values) {
  if (enabled(def)) emit_values(def, values...);
}

/// The text of a log record: the message, then " name=value" for each field.
[[nodiscard]] std::string render(const EventDef& def, std::span<const FieldValue> values);

}  // namespace tabrix::core::trace
