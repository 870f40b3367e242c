#pragma once
// The event stream of one Workbench run: newline-delimited JSON, the body of POST /query's 200
// answer. The runner hands everything it produces to an `EventSink` (the run's `query::RunSink`,
// which the Workbench calls its script output); the sink writes one compact JSON line per event
// into one buffer and hands the buffer on as a chunk once it holds at least `kEventChunkBytes`, so
// a result of many small rows is not sent a line at a time. Every chunk ends at a line's end.
//
// Lines, members in the order written (`L` is a line number, see below):
//   {"event":"resultStart","set":n,"columns":[{"name","type","source": {"datasetId","field"} or null}]}
//   [cell, …]                          one row: null, a number (NaN and the infinities null), a
//                                      text (the empty text null), true or false
//   {"event":"resultEnd","set":n,"rows":n,"truncated":b}
//   {"event":"message","text":t}
//   {"event":"plan","set":n,"plan": the plan node (plan_form.hpp)}
//   {"event":"temps","tables": the host's list, as it gives it}
//   {"event":"batchStart","batch":n,"line":L}
//   {"event":"error","code":n,"line":L,"start":n,"end":n,"text":t}
//   {…the bound statement (run_records.hpp)…,"event":"bound"}, each column without a source
//                                      given "source":null at its end
//   {"event":"done","elapsedMs":n,"versions":{"<dataset id>":version, … ascending}}
// "set" is the number of result sets started so far. A line number is 1, plus one for each line
// feed before the position in the script (positions count UTF-16 units: an emoji counts two),
// plus the request's line offset.
//
// The channel is the response's download channel. The runner calls the sink synchronously, so a
// chunk that finds the channel full is held (`backlogged`) until the runner, between rows, awaits
// `wait_for_room`, which sends it once the client has taken one: a client that reads slowly holds
// the run back, and the queue never holds more than the channel's capacity (plus the one chunk
// held here). Only output made with no row in between (messages, plans) goes past the capacity
// when the held chunk has not gone yet, as do the last lines that `flush_events` hands on; the
// run's end uses `finish` instead, which waits. When its receiving end is gone the chunk is
// dropped and the run's cancel flag set, so that the runner stops at its next check; later lines
// are dropped without being written.
//
// One task writes to a sink: it takes no lock. The cancel flag is shared with the run's context.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-api/http/download_channel.hpp"
#include "query/running_scripts.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-query/run/run_host.hpp"

namespace tabrix::api {

/// The least a chunk holds before the sink hands it on; only the last chunk of a run may be
/// smaller.
inline constexpr std::size_t kEventChunkBytes = 65'536;

/// Where the sink's chunks go: the response body reads the receiving end.
using EventChannel = http::ChunkSender;

class EventSink final : public query::RunSink {
 public:
  /// `script` is the posted text (empty for none), kept for line numbers; `cancel` is the run's
  /// flag; `line_offset` the request's, added to every line number.
  EventSink(EventChannel channel, std::shared_ptr<const std::string> script, CancelFlag cancel,
            std::uint64_t line_offset);
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void result_start(std::span<const query::ResultColumn> columns) override;
  void result_row(std::span<const query::FormulaValue> row) override;
  void result_end(std::uint64_t rows_shown, bool truncated) override;
  void message(std::string_view text) override;
  void plan(const query::PlanNode& plan) override;
  void temp_tables(const query::TempTableList& tables) override;
  void batch_start(std::uint64_t number, std::uint64_t start) override;
  void error(const query::QueryError& error) override;
  void statement_bound(const query::StatementBinding& binding) override;

  /// Appends `value` as one line; may hand a chunk on.
  void write_event(const core::json::Value& value);
  /// The run's last line: "done" with the elapsed milliseconds and the versions read.
  void write_done(std::uint64_t elapsed_ms, const std::map<std::uint64_t, std::uint64_t>& versions);
  /// Hands on what the sink holds, if anything, at once.
  void flush_events();
  /// Hands on what the sink holds, waiting for room as the run does.
  [[nodiscard]] boost::asio::awaitable<void> finish();

  [[nodiscard]] bool backlogged() const override { return held_.has_value(); }
  [[nodiscard]] boost::asio::awaitable<void> wait_for_room() override;

  /// The line number of UTF-16 position `position` of the script, the line offset included.
  [[nodiscard]] std::uint64_t line_of(std::uint64_t position) const noexcept;
  /// Result sets started so far.
  [[nodiscard]] std::uint64_t result_sets() const noexcept { return result_sets_; }

 private:
  /// Whether lines are still written: false once the receiving end was found gone.
  [[nodiscard]] bool open() const noexcept { return !gone_; }
  /// Ends the line just written; hands the buffer on once it is full enough.
  void end_line();
  void send();
  /// Appends `chunk` past the capacity if need be.
  void send_now(std::string chunk);
  /// Marks the receiving end gone.
  void lose_client();

  std::string buffer_;
  /// A full chunk that found no room in the channel, sent before anything after it.
  std::optional<std::string> held_;
  EventChannel channel_;
  std::shared_ptr<const std::string> script_;
  CancelFlag cancel_;
  std::uint64_t line_offset_ = 0;
  std::uint64_t result_sets_ = 0;
  bool gone_ = false;
};

}  // namespace tabrix::api
