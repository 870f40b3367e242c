// What the test of the program killed mid-write keeps of each write path it drives over HTTP: a
// client of the running program, the ledger of what the program acknowledged, and the reading of
// a path's state after a restart compared with that ledger.
//
// A path's state is a map of keys to texts that the test chooses (a folder's name and parent, a
// report version's name, a row's amount). Each write changes a few keys at once. A write
// answered 2xx is acknowledged: its changes must be there after any later kill. A write the
// program died under is in flight: after the restart all of its changes are there or none is.
// Whatever the restart shows that matches neither is a fault, sorted into the counts that the
// durability summary prints:
// - lost: an acknowledged value missing or older than acknowledged;
// - doubled: one key seen more than once (a created thing made twice, a row twice);
// - torn: an in-flight write half there, a value nobody sent, a listing that does not read.
//
// Everything here runs on the thread that owns the path's `Kind`, except `Faults`, which every
// thread shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::server::test {

/// The computer's own workspace, every request's `owner`.
inline constexpr std::uint64_t kKilledOwner = 9'000'000'000'000;

/// The faults found so far, from any thread; each line names the path.
class Faults {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// The summary's counts over every path.
struct Counts {
  std::uint64_t acknowledged = 0;
  std::uint64_t lost = 0;
  std::uint64_t doubled = 0;
  std::uint64_t torn = 0;
};

/// One request to the program, in the computer's workspace with the launch key.
struct Request {
  std::string method;
  /// The path and query, "owner" added by the client.
  std::string target;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> fields{};
  std::string content_type = "application/json";
};

/// One client of the running program: a connection of its own, kept from one request to the next
/// and opened again after the program closed it.
class Client {
 public:
  /// Long enough for a sanitized program under a loaded machine; a program that hangs still fails.
  static constexpr std::chrono::seconds kWait{30};

  Client(std::uint16_t port, std::string key) : port_(port), bearer_("Bearer " + std::move(key)) {}

  /// The answer, or nothing when none came (the program died, or dropped the connection).
  std::optional<core::test::HttpAnswer> call(const Request& request) {
    core::test::HttpRequest http{request.method,
                                 request.target + (request.target.find('?') == std::string::npos ? "?" : "&") +
                                     "owner=" + std::to_string(kKilledOwner),
                                 {{"authorization", bearer_}},
                                 request.body};
    if (!request.body.empty()) http.fields.emplace_back("content-type", request.content_type);
    http.fields.insert(http.fields.end(), request.fields.begin(), request.fields.end());
    if (!http_ || !http_->connected()) http_ = std::make_unique<core::test::HttpClient>(port_, kWait);
    auto answer = http_->exchange(http);
    if (!answer || answer->field("connection") == "close") http_.reset();
    return answer;
  }

 private:
  std::uint16_t port_;
  std::string bearer_;
  std::unique_ptr<core::test::HttpClient> http_;
};

/// A parsed JSON answer, nothing when the text does not read.
inline std::optional<core::json::Value> json_of(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

/// Member `name` of an object; null when `value` is no object or lacks it.
inline const core::json::Value* member(const core::json::Value* value, std::string_view name) {
  if (value == nullptr || value->if_object() == nullptr) return nullptr;
  return value->if_object()->find(name);
}
inline std::optional<std::string> text_member(const core::json::Value* value, std::string_view name) {
  const core::json::Value* found = member(value, name);
  if (found == nullptr) return std::nullopt;
  if (const auto text = found->if_text()) return std::string(*text);
  return std::nullopt;
}
inline std::optional<std::uint64_t> number_member(const core::json::Value* value, std::string_view name) {
  const core::json::Value* found = member(value, name);
  if (found == nullptr || found->if_unsigned() == nullptr) return std::nullopt;
  return *found->if_unsigned();
}
/// The elements of an array (none for anything else).
inline std::span<const core::json::Value> elements(const core::json::Value* value) {
  if (value == nullptr || value->if_array() == nullptr) return {};
  return {value->if_array()->begin(), value->if_array()->end()};
}

/// A key set to a value, or taken away (no value).
struct Change {
  std::string key;
  std::optional<std::string> value;
};
using Changes = std::vector<Change>;

/// A path's state as the restarted program shows it.
struct Seen {
  std::map<std::string, std::string> values{};
  /// Keys seen more than once: each is one doubled.
  std::vector<std::string> doubled{};
  /// Listings that did not read, forms that did not fit: each is one torn, and the reading is
  /// not compared with the ledger.
  std::vector<std::string> unreadable{};

  /// Sets `key`, counting it as doubled when already seen.
  void put(const std::string& key, std::string value) {
    if (!values.emplace(key, std::move(value)).second) doubled.push_back(key);
  }
};

/// How an in-flight write came out after the restart.
enum class Settled { none, applied, not_applied, torn };

/// What the program acknowledged of one path, and the write it died under.
class Ledger {
 public:
  [[nodiscard]] const std::map<std::string, std::string>& values() const noexcept { return values_; }
  [[nodiscard]] std::optional<std::string> value(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  void acknowledged(const Changes& changes) {
    for (const Change& change : changes) {
      apply(values_, change);
      adopted_.erase(change.key);
    }
  }
  void in_flight(Changes changes) { in_flight_ = std::move(changes); }

  /// Compares `seen` with the ledger, adds what it finds to `counts` and `faults` (each line
  /// starting with `path`), and takes the program's state as the ledger's from here on, so that
  /// one fault is counted once. An unreadable reading is counted and changes nothing, the
  /// in-flight write staying unsettled.
  Settled settle(const Seen& seen, const std::string& path, Counts& counts, Faults& faults) {
    for (const std::string& what : seen.unreadable) {
      ++counts.torn;
      faults.add(path + ": unreadable: " + what);
    }
    if (!seen.unreadable.empty()) return Settled::none;
    for (const std::string& key : seen.doubled) {
      ++counts.doubled;
      faults.add(path + ": doubled: " + key);
    }
    Settled settled = Settled::none;
    std::map<std::string, std::string> expected = values_;
    if (in_flight_) {
      // A key neither as before nor as sent is part of the write, half made.
      std::size_t as_sent = 0, as_before = 0, neither = 0;
      for (const Change& change : *in_flight_) {
        const auto before = value(change.key);
        if (before == change.value) continue;
        const auto it = seen.values.find(change.key);
        const std::optional<std::string> now =
            it == seen.values.end() ? std::nullopt : std::optional<std::string>(it->second);
        if (now == change.value)
          ++as_sent;
        else if (now == before)
          ++as_before;
        else
          ++neither;
      }
      settled = neither > 0 || (as_sent > 0 && as_before > 0) ? Settled::torn
                : as_before > 0                                ? Settled::not_applied
                                                               : Settled::applied;
      if (settled == Settled::torn) {
        ++counts.torn;
        faults.add(path + ": half of an unanswered write is there: " + shown(*in_flight_, seen));
      }
      for (const Change& change : *in_flight_) {
        if (settled == Settled::applied) apply(expected, change);
        // Half-there keys were counted once, as the write.
        if (settled == Settled::torn) expected.erase(change.key);
      }
    }
    std::map<std::string, std::string> compared = seen.values;
    if (settled == Settled::torn)
      for (const Change& change : *in_flight_) compared.erase(change.key);
    for (const auto& [key, value] : expected) {
      const auto it = compared.find(key);
      if (it != compared.end() && it->second == value) continue;
      ++counts.lost;
      faults.add(path + ": lost: " + key + (adopted_.contains(key) ? " seen after an earlier kill as \"" : " acknowledged as \"") +
                 value + "\", seen " +
                 (it == compared.end() ? std::string("nothing") : "\"" + it->second + "\""));
    }
    for (const auto& [key, value] : compared) {
      if (expected.contains(key)) continue;
      ++counts.torn;
      faults.add(path + ": never acknowledged nor in flight: " + key + " = \"" + value + "\"");
    }
    for (const auto& [key, value] : seen.values)
      if (const auto it = values_.find(key); it == values_.end() || it->second != value) adopted_.insert(key);
    values_ = seen.values;
    in_flight_.reset();
    return settled;
  }

 private:
  static void apply(std::map<std::string, std::string>& values, const Change& change) {
    if (change.value)
      values[change.key] = *change.value;
    else
      values.erase(change.key);
  }
  static std::string shown(const Changes& changes, const Seen& seen) {
    std::string out;
    for (const Change& change : changes) {
      const auto it = seen.values.find(change.key);
      out += change.key + " sent " + change.value.value_or("(gone)") + " seen " +
             (it == seen.values.end() ? std::string("(gone)") : it->second) + "; ";
    }
    return out;
  }

  std::map<std::string, std::string> values_;
  /// Keys whose value the ledger took from a reading after a kill rather than from an answer.
  std::set<std::string> adopted_;
  std::optional<Changes> in_flight_;
};

/// One write a path sends: its request, the keys it changes, and what the path learns from the
/// answer (an id the program chose). A write with no method sends nothing and only moves the path
/// on a step; one that does not advance (taking a report's edit lock) is repeated after every
/// restart. One that carries its own id (an import id, an operation id) is sent once more after
/// the restart when it went unanswered, as a client retries it.
struct Write {
  Request request;
  Changes changes{};
  std::function<bool(const core::json::Value& answer)> learn{};
  bool advances = true;
  bool retried = false;
};

/// Counts the requests sent in one run of the program, so that the test kills it after a chosen
/// number of them rather than after a time that a slower build would spend otherwise.
class Pacer {
 public:
  void sending() {
    {
      std::lock_guard lock(mutex_);
      ++sent_;
    }
    changed_.notify_all();
  }
  void driver_ended() {
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }
  /// Waits until `count` requests went out or all `drivers` ended; false when neither came within
  /// `limit`.
  bool wait_for(std::uint64_t count, std::size_t drivers, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_ >= count || ended_ >= drivers; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  std::size_t ended_ = 0;
};

/// One write path driven by one client: the writes it sends step after step, and how it reads its
/// state back.
class Kind {
 public:
  /// `path` names it in faults.
  explicit Kind(std::string path) : path_(std::move(path)) {}
  virtual ~Kind() = default;
  Kind(const Kind&) = delete;
  Kind& operator=(const Kind&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  /// Sends writes until one is not acknowledged: false then (the program died under it, or refused
  /// it, which is a fault), or until `stop`, or until `changes` writes that change something were
  /// acknowledged.
  bool drive(Client& client, Pacer& pacer, const std::atomic<bool>& killed, const std::atomic<bool>& stop,
             Faults& faults, std::uint64_t changes = UINT64_MAX) {
    while (!stop && !broken_ && changes > 0) {
      const bool resending = unanswered_ && unanswered_->retried;
      Write write = resending ? *unanswered_ : write_for(step_);
      if (write.request.method.empty()) {
        ++step_;
        continue;
      }
      pacer.sending();
      const auto answer = client.call(write.request);
      if (!answer || answer->status / 100 != 2) {
        if (!answer && !killed) faults.add(path_ + ": no answer while the program ran: " + shown(write));
        if (answer) {
          faults.add(path_ + ": refused: " + shown(write) + " -> " + std::to_string(answer->status) + " " +
                     answer->body);
          broken_ = true;
        }
        if (!resending) {
          unanswered_ = write;
          stepped_past_unanswered_ = false;
        }
        ledger_.in_flight(write.changes);
        return false;
      }
      const auto body = json_of(answer->body);
      if (write.learn && (!body || !write.learn(*body))) {
        faults.add(path_ + ": an answer of no expected form: " + shown(write) + " -> " + answer->body);
        broken_ = true;
      }
      ledger_.acknowledged(write.changes);
      if (!write.changes.empty()) {
        ++counts_.acknowledged;
        --changes;
      }
      if (write.advances && !(resending && stepped_past_unanswered_)) ++step_;
      if (resending) unanswered_.reset();
    }
    return !broken_;
  }

  /// After a restart: the path's state read back through the routes and settled against the
  /// ledger.
  void settle(Client& client, Faults& faults) {
    if (broken_) return;
    const Seen seen = read(client);
    const Settled settled = ledger_.settle(seen, path_, counts_, faults);
    if (!seen.unreadable.empty()) {
      broken_ = true;
      return;
    }
    if (unanswered_) {
      // A half-there write was counted; the path goes on from what the program holds.
      if (settled != Settled::not_applied && unanswered_->advances && !stepped_past_unanswered_) {
        ++step_;
        stepped_past_unanswered_ = true;
      }
      if (!unanswered_->retried) unanswered_.reset();
    }
    restarted();
  }

  [[nodiscard]] const Counts& counts() const noexcept { return counts_; }
  [[nodiscard]] bool broken() const noexcept { return broken_; }

 protected:
  /// The write of step `step`, from the ledger's state and the ids learned so far.
  virtual Write write_for(std::uint64_t step) = 0;
  /// The path's whole state through its routes; learns the ids of what was made unanswered.
  virtual Seen read(Client& client) = 0;
  /// The program started again: what it held for this client's run (an edit lock) is to be taken
  /// again.
  virtual void restarted() {}
  [[nodiscard]] const Ledger& ledger() const noexcept { return ledger_; }

 private:
  static std::string shown(const Write& write) { return write.request.method + " " + write.request.target; }

  std::string path_;
  Ledger ledger_;
  std::uint64_t step_ = 0;
  Counts counts_;
  std::optional<Write> unanswered_;
  /// Whether `step_` already moved past the unanswered write, which the program applied.
  bool stepped_past_unanswered_ = false;
  bool broken_ = false;
};

}  // namespace tabrix::server::test
