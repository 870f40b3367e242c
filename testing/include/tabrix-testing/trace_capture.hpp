#pragma once
// Helpers of the tests of log events: a subscriber that keeps every event it receives, and a
// log sink that keeps every record the log facility writes. Each puts back what it replaced.

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/trace.hpp"

namespace tabrix::core::trace::test {

/// One event as received, with copies of its values.
struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::string> fields;
  std::vector<std::variant<std::uint64_t, std::string>> values;
};

class CapturingSubscriber final : public Subscriber {
 public:
  void event(const EventDef& def, std::span<const FieldValue> values) override {
    CapturedEvent e{def.level, std::string(def.target), std::string(def.message), {}, {}};
    for (std::string_view f : def.fields) e.fields.emplace_back(f);
    for (const FieldValue& v : values) {
      if (const auto* n = std::get_if<std::uint64_t>(&v))
        e.values.emplace_back(*n);
      else
        e.values.emplace_back(std::string(std::get<std::string_view>(v)));
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

/// Installs a capturing subscriber for its lifetime.
class CaptureEvents {
 public:
  CaptureEvents() : previous_(set_subscriber(subscriber_)) {}
  ~CaptureEvents() { set_subscriber(previous_); }
  CaptureEvents(const CaptureEvents&) = delete;
  CaptureEvents& operator=(const CaptureEvents&) = delete;

  [[nodiscard]] std::vector<CapturedEvent> events() const { return subscriber_->events(); }

 private:
  std::shared_ptr<CapturingSubscriber> subscriber_ = std::make_shared<CapturingSubscriber>();
  std::shared_ptr<Subscriber> previous_;
};

/// Makes the log facility's default logger write "LEVEL|target|text|file" lines into memory, with
/// the facility's maximum level at `level`, for its lifetime; no subscriber meanwhile.
class CaptureLog {
 public:
  explicit CaptureLog(std::optional<Level> level)
      : previous_logger_(spdlog::default_logger()), previous_level_(max_log_level()),
        previous_subscriber_(set_subscriber(nullptr)) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%n|%v|%s");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    set_max_log_level(level);
  }
  ~CaptureLog() {
    spdlog::set_default_logger(previous_logger_);
    set_max_log_level(previous_level_);
    set_subscriber(previous_subscriber_);
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  /// The records written so far, one line each.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::optional<Level> previous_level_;
  std::shared_ptr<Subscriber> previous_subscriber_;
};

}  // namespace tabrix::core::trace::test
