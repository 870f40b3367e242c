#include "select/run/scan_morsels.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "select/run/query_workers.hpp"

namespace tabrix::query {

namespace {

// A read whose rows are returned goes on side by side only where its first morsel kept at most
// one row in this many examined.
constexpr std::uint64_t kRowsExaminedPerKeptRow = 64;

class MorselRun final : public ScanMorsels {
 public:
  MorselRun(const QueryEnv& env, std::shared_ptr<const ScanRowBuilder> builder, RowSink* sink)
      : env_(env), builder_(std::move(builder)), sink_(sink) {}

  std::expected<ScanMorselRows, QueryError> run(std::size_t count, const ScanMorselRead& read) override {
    // A read may go on in a later run with its next morsels, which follow this run's in order.
    slots_ = std::vector<Slot>(count);
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    stop_.store(count, std::memory_order_relaxed);
    merged_ = 0;
    failure_.reset();
    std::size_t threads = std::min({std::max<std::size_t>(env_.workers, 1), kMostQueryWorkers, count});
    // On one thread the morsels go straight to the sink, which is told where each ends: a sink of
    // each morsel's own would cost a grouping of many groups each group again per morsel. Decided
    // once per read, by its first run, so that a later run of one morsel does not switch.
    if (!decided_) {
      decided_ = true;
      direct_ = true;
      // The first morsel goes straight into the sink on this thread: what it made there tells
      // whether the others pay read side by side, each into a sink of its own merged after it.
      // Where the sink cannot tell by the rows it took, the next go straight in too, up to an
      // eighth of the run's.
      if (threads > 1 && count > 1) {
        const std::size_t most_direct = std::max<std::size_t>(1, count / 8);
        ScanBatch batch(*builder_);
        std::size_t k = 0;
        do {
          next_.store(k + 1, std::memory_order_relaxed);
          if (auto ok = read_morsel(k, slots_[k], read, batch, 0); !ok) {
            slots_[k].error = std::move(ok.error());
            stop_.store(k, std::memory_order_relaxed);
          }
          merge_ready(k);
          ++k;
        } while (k < most_direct && !failure_ && builder_->feed && sink_->morsels_undecided());
        // Each row a read returns is made on the heap that every thread of the program shares:
        // where the first morsel kept more than one row in `kRowsExaminedPerKeptRow`, workers
        // making rows side by side wait on its lock longer than one thread takes to make them.
        const bool side_by_side = builder_->feed ? sink_->morsels_side_by_side()
                                                 : slots_[0].kept.size() * kRowsExaminedPerKeptRow <= slots_[0].parsed;
        direct_ = failure_.has_value() || !side_by_side;
        by_threads_ = !direct_ && builder_->feed && sink_->morsels_by_threads();
      } else {
        direct_ = threads <= 1;
      }
    }
    if (direct_) threads = 1;
    // Where the sink takes them so, each thread reads all of its morsels into one sink of its own,
    // which the sink holds and merges before it works anything out.
    thread_sinks_.assign(by_threads_ ? threads : 0, nullptr);
    if (by_threads_) first_morsel_ = sink_->begin_thread_run(count, thread_sinks_);
    auto gate = std::make_shared<WorkersGate>();
    for (std::size_t i = 1; i < threads; ++i) {
      QueryWorkers::shared().post([gate, this, &read, i] {
        if (!gate->enter()) return;
        work(read, i);
        gate->leave();
      });
    }
    work(read, 0);
    gate->close();
    thread_sinks_.clear();
    if (failure_) return std::unexpected(std::move(*failure_));
    ScanMorselRows out;
    std::size_t total = 0;
    for (const Slot& slot : slots_) total += slot.kept.size();
    out.rows.reserve(total);
    for (Slot& slot : slots_) {
      std::move(slot.kept.begin(), slot.kept.end(), std::back_inserter(out.rows));
      out.parsed += slot.parsed;
    }
    slots_.clear();
    return out;
  }

 private:
  // One morsel's outcome, kept until the morsels before it are merged.
  struct Slot {
    std::vector<Row> kept;
    std::uint64_t parsed = 0;
    std::unique_ptr<RowSink> part;
    std::shared_ptr<ScanFeed> feed;  ///< what fed `part`
    std::optional<QueryError> error;
    bool done = false;  ///< under `merge_mutex_`
  };

  void work(const ScanMorselRead& read, std::size_t thread) {
    ScanBatch batch(*builder_);
    for (;;) {
      const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
      // Past a morsel that failed, nothing is read: its error is the run's unless one before fails.
      if (k >= count_ || k > stop_.load(std::memory_order_relaxed)) return;
      Slot& slot = slots_[k];
      if (auto ok = read_morsel(k, slot, read, batch, thread); !ok) {
        slot.error = std::move(ok.error());
        std::size_t stop = stop_.load(std::memory_order_relaxed);
        while (k < stop && !stop_.compare_exchange_weak(stop, k, std::memory_order_relaxed)) {
        }
      }
      merge_ready(k);
    }
  }

  // `batch` is the thread's, carried from one morsel to the next.
  std::expected<void, QueryError> read_morsel(std::size_t k, Slot& slot, const ScanMorselRead& read,
                                              ScanBatch& batch, std::size_t thread) {
    if (auto running = env_.host.check_running(); !running) return running;
    const ScanRowBuilder* builder = builder_.get();
    std::optional<ScanRowBuilder> own;
    if (builder_->feed && direct_) {
      batch.reuse_for(*builder);
      ScanMorsel morsel{*builder, batch, slot.kept, slot.parsed};
      if (auto ok = read(k, morsel); !ok) return ok;
      if (auto ok = batch.finish(); !ok) return ok;
      sink_->end_morsel();
      return {};
    }
    RowSink* into = nullptr;
    if (builder_->feed) {
      if (by_threads_ && thread_sinks_[thread] != nullptr) {
        into = thread_sinks_[thread];
      } else {
        slot.part = sink_->morsel_sink();
      }
      // Once the morsels merged gave the estimate its sample, none read later need copy any.
      slot.feed = std::make_shared<ScanFeed>(into != nullptr ? *into : *slot.part, !builder_->feed->sampled());
      builder = &own.emplace(*builder_);
      own->feed = slot.feed;
    }
    batch.reuse_for(*builder);
    ScanMorsel morsel{*builder, batch, slot.kept, slot.parsed};
    if (auto ok = read(k, morsel); !ok) return ok;
    if (auto ok = batch.finish(); !ok) return ok;
    if (into != nullptr) into->end_thread_morsel(first_morsel_ + k);
    return {};
  }

  // Marks morsel `k` done and merges every done morsel that the merged ones reach, in order: the
  // sink sees the morsels' rows as one thread reading them in order would have handed them on.
  void merge_ready(std::size_t k) {
    const std::lock_guard lock(merge_mutex_);
    slots_[k].done = true;
    for (; merged_ < count_ && slots_[merged_].done; ++merged_) {
      Slot& slot = slots_[merged_];
      if (slot.error) {
        failure_ = std::move(slot.error);
        merged_ = count_;
        return;
      }
      if (!slot.feed) continue;
      if (slot.part) {
        if (auto ok = sink_->merge_morsel(*slot.part); !ok) {
          failure_ = std::move(ok.error());
          merged_ = count_;
          stop_.store(0, std::memory_order_relaxed);
          return;
        }
      }
      // Once the estimate has its sample, a morsel's copies are not copied again.
      builder_->feed->count_taken(slot.feed->taken(),
                                  builder_->feed->sampled() ? std::vector<Row>{} : slot.feed->sample());
      slot.part.reset();
      slot.feed.reset();
    }
  }

  QueryEnv env_;
  std::shared_ptr<const ScanRowBuilder> builder_;
  RowSink* sink_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  bool direct_ = false;  ///< the morsels are read one after another into `sink_` itself
  bool decided_ = false;  ///< whether `direct_` is decided for the read
  bool by_threads_ = false;  ///< each thread reads its morsels into one sink of its own
  std::vector<RowSink*> thread_sinks_;  ///< per thread, while `by_threads_`: held by `sink_`
  std::uint64_t first_morsel_ = 0;     ///< while `by_threads_`: the run's first morsel's number
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> stop_{0};  ///< the lowest morsel that failed; `count_` while none has
  std::mutex merge_mutex_;
  std::size_t merged_ = 0;  ///< under `merge_mutex_`: the morsels before it are merged
  std::optional<QueryError> failure_;  ///< under `merge_mutex_` until the run ends
};

}  // namespace

bool reads_by_morsels(const QueryEnv& env, const ScanRowBuilder& builder, const RowSink* sink) {
  if (builder.top || builder.id_position || builder.version_position || builder.generation_position) return false;
  if (sink != nullptr) return sink->takes_morsels();
  return env.workers > 1;
}

std::shared_ptr<ScanMorsels> scan_morsels(const QueryEnv& env, std::shared_ptr<const ScanRowBuilder> builder,
                                          RowSink* sink) {
  return std::make_shared<MorselRun>(env, std::move(builder), sink);
}

}  // namespace tabrix::query
