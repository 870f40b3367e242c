#include "tabrix-core/trace.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace tabrix::core::trace {

namespace detail {
// Read without the lock on every check and emission, so that the common case (no subscriber) costs
// no lock; the subscriber itself is only ever read under the lock.
constinit std::atomic<bool> has_subscriber{false};
constinit std::atomic<int> max_log_level{static_cast<int>(Level::Info)};
}  // namespace detail

namespace {

// No level: the log facility is off.
constexpr int kOff = 255;

struct State {
  std::mutex mutex;
  std::shared_ptr<Subscriber> subscriber;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<Subscriber> current_subscriber() {
  State& s = state();
  if (!detail::has_subscriber.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(s.mutex);
  return s.subscriber;
}

bool log_admits(Level level) {
  return static_cast<int>(level) >= detail::max_log_level.load(std::memory_order_relaxed);
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
}

// The record goes straight to the default logger's sinks so that it can carry the event's target
// as its logger name; the level was already decided by the facility's maximum level.
void write_record(const EventDef& def, std::span<const FieldValue> values) {
  try {
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (!logger) return;
    const std::string text = render(def, values);
    const auto level = spdlog_level(def.level);
    const spdlog::details::log_msg record(spdlog::source_loc{def.file, static_cast<int>(def.line), ""},
                                          spdlog::string_view_t(def.target.data(), def.target.size()), level,
                                          spdlog::string_view_t(text.data(), text.size()));
    for (const auto& sink : logger->sinks()) {
      if (!sink->should_log(level)) continue;
      sink->log(record);
      if (level >= logger->flush_level()) sink->flush();
    }
  } catch (...) {
    // A log that cannot be written must not take the emitting operation down with it.
  }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

bool Subscriber::enabled(Level, std::string_view) const { return true; }

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  detail::has_subscriber.store(subscriber != nullptr, std::memory_order_release);
  return std::exchange(s.subscriber, std::move(subscriber));
}

void set_max_log_level(std::optional<Level> level) {
  detail::max_log_level.store(level ? static_cast<int>(*level) : kOff, std::memory_order_relaxed);
  try {
    spdlog::set_level(level ? spdlog_level(*level) : spdlog::level::off);
  } catch (...) {
    // Only the loggers' own filters are left as they were; ours is set.
  }
}

std::optional<Level> max_log_level() noexcept {
  const int level = detail::max_log_level.load(std::memory_order_relaxed);
  if (level == kOff) return std::nullopt;
  return static_cast<Level>(level);
}

bool detail::subscriber_enabled(Level level, std::string_view target) {
  if (const auto subscriber = current_subscriber()) return subscriber->enabled(level, target);
  return log_admits(level);
}

void emit(const EventDef& def, std::span<const FieldValue> values) {
  if (const auto subscriber = current_subscriber()) {
    subscriber->event(def, values);
    return;
  }
  if (log_admits(def.level)) write_record(def, values);
}

std::string render(const EventDef& def, std::span<const FieldValue> values) {
  std::string out;
  append_text(out, def.message);
  for (std::size_t i = 0; i < def.fields.size() && i < values.size(); ++i) {
    out += ' ';
    out += def.fields[i];
    out += '=';
    if (const auto* n = std::get_if<std::uint64_t>(&values[i])) {
      fmt::format_to(std::back_inserter(out), "{}", *n);
    } else {
      append_text(out, std::get<std::string_view>(values[i]));
    }
  }
  return out;
}

}  // namespace tabrix::core::trace
