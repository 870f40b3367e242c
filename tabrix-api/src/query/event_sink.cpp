/*
 * Turns the run's output into JSON lines written straight into one buffer and moves that buffer to
 * the response channel in chunks. Ending a line is what triggers a send; a chunk the channel has
 * no room for is held, and goes out before newer output to keep the order. Once a send finds the
 * client gone, the buffers are emptied, the run is told to cancel and later writers return at
 * once. The result set counter is shared by the result and plan events, so they must arrive in run
 * order. After the last line, finish or flush_events must hand on the remainder.
 */
#include "query/event_sink.hpp"

#include <utility>
#include <variant>

#include "query/run_records.hpp"
#include "query/utf16_positions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-query/select/run/plan_form.hpp"

namespace tabrix::api {
namespace {

using core::json::CompactSink;
using core::json::Value;

// Opens {"event":"<name>" of an event line.
void begin_event(CompactSink& k, std::string_view name) {
  // The object is left open for the caller to add members and close. The name is written without
  // escaping, so it must be plain text with no quotes, backslashes or control characters.
  k.begin_object();
  k.plain_key("event");
  k.unescaped_string(name);
}

void write_cell(CompactSink& k, const query::FormulaValue& cell) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          k.null();
        } else if constexpr (std::is_same_v<V, double>) {
          k.number(v);  // the sink writes NaN and the infinities as null
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (v.empty())
            k.null();
          else
            k.string(v);
        } else {
          // Takes whatever alternative is not matched above, so a new kind of cell value needs its
          // own branch before this one.
          k.boolean(v);
        }
      },
      cell.v);
}

}  // namespace

// A null script is replaced by an empty string, because line_of dereferences it without a test.
EventSink::EventSink(EventChannel channel, std::shared_ptr<const std::string> script, CancelFlag cancel,
                     std::uint64_t line_offset)
    : channel_(std::move(channel)),
      script_(script ? std::move(script) : std::make_shared<const std::string>()),
      cancel_(std::move(cancel)),
      line_offset_(line_offset) {
  // Reserves 65,536 + 16,384 = 81,920 bytes. A line starts with at most 65,535 bytes in the
  // buffer, so one of up to 16,385 bytes, line feed included, fits without growing it.
  buffer_.reserve(kEventChunkBytes + kEventChunkBytes / 4);
}

void EventSink::result_start(std::span<const query::ResultColumn> columns) {
  // Counted before the test for a lost client, so result_sets() stays right when nothing is
  // written any more.
  ++result_sets_;
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "resultStart");
  k.plain_key("set");
  k.number(result_sets_);
  k.plain_key("columns");
  k.begin_array();
  for (const query::ResultColumn& column : columns) {
    k.begin_object();
    k.plain_key("name");
    k.string(column.name);
    k.plain_key("type");
    core::json::write_json(k, column.kind);
    k.plain_key("source");
    if (column.origin)
      core::json::write_json(k, *column.origin);
    else
      k.null();
    k.end_object();
  }
  k.end_array();
  k.end_object();
  end_line();
}

void EventSink::result_row(std::span<const query::FormulaValue> row) {
  if (!open()) return;
  CompactSink k(buffer_);
  k.begin_array();
  for (const query::FormulaValue& cell : row) write_cell(k, cell);
  k.end_array();
  end_line();
}

void EventSink::result_end(std::uint64_t rows_shown, bool truncated) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "resultEnd");
  k.plain_key("set");
  // The number of the latest result_start, so a set must be ended before the next one starts.
  k.number(result_sets_);
  k.plain_key("rows");
  k.number(rows_shown);
  k.plain_key("truncated");
  k.boolean(truncated);
  k.end_object();
  end_line();
}

void EventSink::message(std::string_view text) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "message");
  k.plain_key("text");
  k.string(text);
  k.end_object();
  end_line();
}

void EventSink::plan(const query::PlanNode& plan) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "plan");
  k.plain_key("set");
  // A plan that comes before any result set carries 0.
  k.number(result_sets_);
  k.plain_key("plan");
  core::json::write_json(k, plan);
  k.end_object();
  end_line();
}

void EventSink::temp_tables(const query::TempTableList& tables) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "temps");
  k.plain_key("tables");
  k.value(tables);
  k.end_object();
  end_line();
}

void EventSink::batch_start(std::uint64_t number, std::uint64_t start) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "batchStart");
  k.plain_key("batch");
  k.number(number);
  k.plain_key("line");
  k.number(line_of(start));
  k.end_object();
  end_line();
}

void EventSink::error(const query::QueryError& error) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "error");
  k.plain_key("code");
  k.number(std::uint64_t{error.number});
  k.plain_key("line");
  // Only the line is derived and shifted by the offset; start and end go out as the script
  // positions they are.
  k.number(line_of(error.start));
  k.plain_key("start");
  k.number(error.start);
  k.plain_key("end");
  k.number(error.end);
  k.plain_key("text");
  k.string(error.message);
  k.end_object();
  end_line();
}

void EventSink::statement_bound(const query::StatementBinding& binding) {
  if (!open()) return;
  // Rare next to rows: built as a value, so that the record's own form stays the one description
  // of its members and only the event's two additions are made here.
  Value bound = core::json::write_json_value(binding);
  // The dereference relies on a binding's JSON form being an object, and the loop below on
  // "columns", when present, being an array.
  core::json::Object& members = *bound.if_object();
  if (core::json::Value* columns = members.find("columns"))
    for (core::json::Value& column : *columns->if_array())
      if (core::json::Object* object = column.if_object(); object != nullptr && object->find("source") == nullptr)
        object->insert("source", Value());
  members.insert("event", Value("bound"));
  write_event(bound);
}

void EventSink::write_event(const Value& value) {
  if (!open()) return;
  core::json::write_compact(buffer_, value);
  end_line();
}

// Only appends the line. Unless it fills the chunk it stays in the buffer until finish or
// flush_events is called.
void EventSink::write_done(std::uint64_t elapsed_ms, const std::map<std::uint64_t, std::uint64_t>& versions) {
  if (!open()) return;
  CompactSink k(buffer_);
  begin_event(k, "done");
  k.plain_key("elapsedMs");
  k.number(elapsed_ms);
  k.plain_key("versions");
  core::json::write_json(k, versions);
  k.end_object();
  end_line();
}

void EventSink::flush_events() {
  // The held chunk is older than the buffer and must go first. The next line tests open() again
  // because this send may have lost the client.
  if (open() && held_) send_now(*std::exchange(held_, std::nullopt));
  if (open() && !buffer_.empty()) send_now(std::exchange(buffer_, std::string()));
}

boost::asio::awaitable<void> EventSink::finish() {
  // Empties the held slot first, so that send() below has no older chunk to push past the
  // channel's capacity.
  co_await wait_for_room();
  if (!open() || buffer_.empty()) co_return;
  send();
  // The last chunk may itself have found the channel full and been held; without this second wait
  // it would stay here unsent.
  co_await wait_for_room();
}

boost::asio::awaitable<void> EventSink::wait_for_room() {
  if (!held_) co_return;
  // The slot is emptied before the await, so the chunk belongs to this coroutine while it waits
  // for room.
  http::DownloadItem item{*std::exchange(held_, std::nullopt), std::nullopt};
  auto sent = co_await channel_.send(std::move(item));
  if (!sent) lose_client();
}

std::uint64_t EventSink::line_of(std::uint64_t position) const noexcept {
  return line_at_utf16_position(*script_, position) + line_offset_;
}

void EventSink::end_line() {
  buffer_.push_back('\n');
  // The size is tested only after a whole line, which is why a chunk cannot end in the middle of
  // one.
  if (buffer_.size() >= kEventChunkBytes) send();
}

void EventSink::send() {
  std::string chunk;
  chunk.reserve(kEventChunkBytes + kEventChunkBytes / 4);
  // The swap empties the buffer and gives it the fresh capacity in the same step.
  chunk.swap(buffer_);
  // Output made with no row in between: the runner had no turn to wait, so the order is kept at
  // the cost of the capacity.
  if (held_) send_now(*std::exchange(held_, std::nullopt));
  if (!open()) return;
  http::DownloadItem item{std::move(chunk), std::nullopt};
  // A result other than 1 means the channel is either full or closed. The test below tells them
  // apart: closed ends the output, full holds the chunk for wait_for_room.
  if (channel_.try_send_some(std::span(&item, 1)) == 1) return;
  if (channel_.is_closed()) {
    lose_client();
    return;
  }
  held_ = std::move(item.chunk);
}

void EventSink::send_now(std::string chunk) {
  if (auto sent = channel_.send_now(http::DownloadItem{std::move(chunk), std::nullopt}); !sent) lose_client();
}

void EventSink::lose_client() {
  gone_ = true;
  buffer_.clear();
  held_.reset();
  // The flag is optional. Setting it again does no harm, so this may run more than once.
  if (cancel_) cancel_->store(true);
}

}  // namespace tabrix::api
