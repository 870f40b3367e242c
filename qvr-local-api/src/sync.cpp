/*
 * Relays one tenant's bus messages between programs through a shared folder of JSON files. The
 * writer takes messages from the bus and writes each as a file; the reader lists the folder at
 * every tick and publishes the messages of files it has not seen. Both share a ForwardedTexts, by
 * which the writer recognises what the reader has just published and does not write it out again.
 * start_event_sync lists the folder, subscribes and spawns the two tasks on separate strands, and
 * the sender it returns stops both. File work runs on the blocking pool.
 */
#include "sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/atomic_replace.hpp"
#include "platform/regular_file.hpp"
#include "platform/ticker.hpp"
#include "tabrix-api/ws/server_msg.hpp"

namespace qvr::local_api {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace fs = std::filesystem;

/// The texts the reader published, oldest first, for the writer to recognise when they come back.
class ForwardedTexts {
 public:
  // Past the limit the oldest texts are dropped, so entries that the writer never meets cannot
  // pile up.
  void remember(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    while (texts_.size() > kForwardedTextsLimit) texts_.pop_front();
  }
  /// Whether `text` was remembered; the oldest such entry is forgotten.
  bool take(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Only one entry is removed for each match: a text remembered twice is recognised twice, and a
    // third copy counts as a new message.
    const auto found = std::find(texts_.begin(), texts_.end(), text);
    if (found == texts_.end()) return false;
    texts_.erase(found);
    return true;
  }

 private:
  // Needed because the reader and the writer run on different strands and may be here at the same
  // time.
  std::mutex mutex_;
  std::deque<std::string> texts_;
};

// What both tasks need to know about one synced folder. Each task has its own copy, but the shared
// pointers lead both to the same ForwardedTexts.
struct SyncPlace {
  fs::path folder;
  std::uint64_t tenant = 0;
  // Marks this sync's own files by name, so that the reader can leave them out.
  std::string instance_id;
  std::shared_ptr<ForwardedTexts> forwarded;
  std::shared_ptr<platform::BlockingPool> pool;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::FileSystem> files;
};

// Temporary files end in ".qvrtmp-" and a suffix, so a file still being written is not listed.
bool ends_in_json(const std::string& name) { return name.ends_with(".json"); }

std::string entry_name(const fs::directory_entry& entry) {
  // A name that is not valid text still lists, with replacement characters, as the other
  // readers of the folder see it.
  const std::u8string name = entry.path().filename().u8string();
  return std::string(name.begin(), name.end());
}

/// The ".json" names in `folder`; none when it cannot be read. Given `now`, files last written more
/// than the lifetime before it are deleted and left out (one whose deletion fails is tried again
/// at the next listing).
std::vector<std::string> list_event_names(const fs::path& folder,
                                          std::optional<platform::Clock::wall_time_point> now) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a failing folder from throwing; an error part way ends the
  // listing with the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = entry_name(*it);
    if (!ends_in_json(name)) continue;
    std::error_code time_ec;
    // Without `now` the file's time is not asked for and nothing is deleted. If the time cannot be
    // read, the file is kept and listed.
    const fs::file_time_type written = now ? it->last_write_time(time_ec) : fs::file_time_type{};
    if (now && !time_ec) {
      const auto written_at = std::chrono::file_clock::to_sys(written);
      // A stamp in the future is of age zero, never negative.
      if (written_at < *now && *now - written_at > kEventFileLifetime) {
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
        continue;
      }
    }
    names.push_back(std::move(name));
  }
  return names;
}

/// Writes `text` as `folder / name` through a temporary file put in place whole, on disk with its
/// name before the next file is written. A failure is passed over.
void write_event_file(platform::FileSystem& files, const fs::path& folder, const std::string& name,
                      const std::string& text, const std::string& temporary_suffix) {
  const fs::path target = folder / name;
  // The temporary lies in the same folder: "X.json" is first written as "X.qvrtmp-" plus the
  // suffix.
  fs::path temporary = target;
  temporary.replace_extension("qvrtmp-" + temporary_suffix);
  platform::AtomicReplaceOptions options;
  options.file_system = &files;
  (void)platform::atomic_replace(target, temporary, text, options);
}

// Handles one message at a time and waits for its file before taking the next, so files are
// written in the order in which the bus delivered them.
asio::awaitable<void> run_writer(SyncPlace place, platform::BroadcastReceiver<core::BusMsg> messages,
                                 platform::WatchReceiver<bool> stop, std::shared_ptr<platform::Random> random) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t counter = 0;
  for (;;) {
    if (stop.has_changed()) co_return;
    // A losing `ready` takes nothing from the channel, and a losing stop wait leaves the flag.
    auto woke = co_await (messages.ready() || stop.changed());
    // Index 1 is the stop signal. The index is tested first because std::get<0> throws when the
    // stop won.
    if (woke.index() != 0 || !std::get<0>(woke)) co_return;
    auto got = messages.try_recv();
    // `ready` only says that something may be there; an empty result sends the loop back to wait.
    if (!got) continue;
    if (!*got) {
      // A closed channel ends the writer. Any other receive error is passed over and the next
      // message is waited for.
      if (std::holds_alternative<platform::Closed>(got->error())) co_return;
      continue;
    }
    const core::BusMsg& msg = **got;
    // A message that belongs to no tenant gives an empty optional, which is unequal to every
    // number, so it is skipped here too.
    if (relayed_tenant(msg) != place.tenant) continue;
    // The reader remembers its texts through the same function, so the two compare equal even if
    // the file was laid out differently.
    std::string text = core::write_bus_msg(msg);
    // Without this check a message read from a file would go out as a new file, and two programs
    // would pass it back and forth without end.
    if (place.forwarded->take(text)) continue;
    // Counts only the messages that are written, so this sync's first file carries 000001.
    ++counter;
    const std::string name = event_file_name(platform::unix_millis(place.clock->wall_now()), place.instance_id, counter);
    std::string temporary_suffix = platform::random_uuid_hex(*random);
    // The job owns copies of all it needs, so it does not refer back to this coroutine's
    // variables.
    auto write = [files = place.files, folder = place.folder, name, text = std::move(text),
                  temporary_suffix = std::move(temporary_suffix)] {
      write_event_file(*files, folder, name, text, temporary_suffix);
    };
    auto written = co_await place.pool->run(std::move(write));
    (void)written;
  }
}

// One round of the reader: list, pick the new names, read them, publish them in name order, then
// trim `seen`. The listing and the reading are two separate jobs on the pool.
asio::awaitable<void> publish_new_files(const SyncPlace& place, const tabrix::bus::Bus& bus,
                                        std::unordered_set<std::string>& seen) {
  const platform::Clock::wall_time_point now = place.clock->wall_now();
  auto list = [folder = place.folder, now] { return list_event_names(folder, now); };
  auto listed = co_await place.pool->run(std::move(list));
  const std::vector<std::string> listing = listed ? std::move(*listed) : std::vector<std::string>{};
  // The id stands between two dashes in a file name, as in "1700000000000-ab12-000007.json" for
  // the id "ab12".
  const std::string own_mark = "-" + place.instance_id + "-";
  std::vector<std::string> kept;
  // Own files are skipped without entering `seen`; their name alone rules them out at every round.
  for (const std::string& name : listing)
    if (!seen.contains(name) && name.find(own_mark) == std::string::npos) kept.push_back(name);
  // Folder listings have no set order. Names begin with the zero-padded time, so sorting them puts
  // older messages first.
  std::sort(kept.begin(), kept.end());
  // Entered before the read, so a file that cannot be read or parsed is not tried again while it
  // stays listed.
  for (const std::string& name : kept) seen.insert(name);
  auto read_kept = [files = place.files, folder = place.folder, kept] {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(kept.size());
    for (const std::string& name : kept) {
      auto text = platform::read_regular_file(*files, folder / name, SIZE_MAX);
      // A failed read keeps its place as an empty entry and does not hold up the other files.
      texts.push_back(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
    }
    return texts;
  };
  auto read = co_await place.pool->run(std::move(read_kept));
  if (read) {
    for (std::optional<std::string>& text : *read) {
      if (!text) continue;
      auto msg = core::read_bus_msg(*text);
      // The tenant comes from the file's content, so it is checked: a message for another tenant,
      // or for none, is not published into this one.
      if (!msg || relayed_tenant(*msg) != place.tenant) continue;
      // Noted before the publish: the writer may meet the message before the publish returns.
      place.forwarded->remember(core::write_bus_msg(*msg));
      core::BusMsg relayed = std::move(*msg);
      co_await tabrix::bus::publish_bus_message(bus, std::move(relayed));
    }
  }
  // Names no longer in the folder are forgotten, which keeps `seen` from growing past the files
  // present.
  const std::unordered_set<std::string> present(listing.begin(), listing.end());
  std::erase_if(seen, [&](const std::string& name) { return !present.contains(name); });
}

// Owns `seen` for the whole run and lends it to each round. The stop is looked at between rounds,
// so a round that has begun publishes all it read.
asio::awaitable<void> run_reader(SyncPlace place, tabrix::bus::Bus bus, std::chrono::nanoseconds period,
                                 platform::WatchReceiver<bool> stop, std::unordered_set<std::string> seen) {
  using namespace asio::experimental::awaitable_operators;
  platform::Ticker ticker(place.clock, std::chrono::duration_cast<platform::Clock::duration>(period));
  for (;;) {
    if (stop.has_changed()) co_return;
    auto woke = co_await (ticker.tick() || stop.changed());
    if (woke.index() != 0 || !std::get<0>(woke)) co_return;
    co_await publish_new_files(place, bus, seen);
  }
}

// Every kind of engine event must have a `tenant` member; one without it would not compile here.
struct EventTenant {
  template <class Event>
  std::uint64_t operator()(const Event& e) const {
    return e.tenant;
  }
};

// The overloads for named kinds win over the template, which takes the rest. A new kind of message
// is therefore not relayed until it gets its own overload.
struct RelayedTenant {
  std::optional<std::uint64_t> operator()(const core::bus::Engine& m) const {
    return std::visit(EventTenant{}, static_cast<const core::EngineEvent::variant&>(m.event));
  }
  std::optional<std::uint64_t> operator()(const core::bus::DatasetEdited& m) const { return m.tenant; }
  std::optional<std::uint64_t> operator()(const core::bus::Lock& m) const { return m.tenant; }
  std::optional<std::uint64_t> operator()(const core::bus::EditRequested& m) const { return m.tenant; }
  std::optional<std::uint64_t> operator()(const core::bus::Presence& m) const { return m.tenant; }
  template <class Other>
  std::optional<std::uint64_t> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

// Both directions use this one rule: the writer for what goes out, the reader for what comes in.
std::optional<std::uint64_t> relayed_tenant(const core::BusMsg& msg) {
  return std::visit(RelayedTenant{}, static_cast<const core::BusMsg::variant&>(msg));
}

// For 1700000000000, "ab12" and 7 the name is "1700000000000-ab12-000007.json". A time of 5
// becomes 0000000000005, so names of equal width sort by time as text.
std::string event_file_name(std::uint64_t unix_millis, std::string_view instance_id, std::uint64_t counter) {
  return fmt::format("{:013}-{}-{:06}.json", unix_millis, instance_id, counter);
}

// Fails only when the folder cannot be created. Subscribing happens before the return, so messages
// published afterwards wait for the writer even if its task has not run yet.
std::expected<platform::WatchSender<bool>, std::error_code> start_event_sync(
    tabrix::bus::Bus bus, const tabrix::api::ServerRuntime& runtime, std::uint64_t tenant, fs::path events_folder,
    std::chrono::nanoseconds poll_period, std::shared_ptr<platform::Random> random,
    std::shared_ptr<platform::FileSystem> file_system) {
  std::error_code ec;
  fs::create_directories(events_folder, ec);
  if (ec) return std::unexpected(ec);
  // Listed here rather than in the reader, so that whatever lay in the folder before the start
  // returned counts as seen, however late the reader's task first runs.
  std::vector<std::string> present = list_event_names(events_folder, std::nullopt);
  // The folder is moved away here, so the listing above has to come first. Every start draws a new
  // instance id, so files from an earlier run do not count as this sync's own.
  SyncPlace place{std::move(events_folder), tenant, platform::random_uuid_hex(*random).substr(0, 12),
                  std::make_shared<ForwardedTexts>(), runtime.pool, runtime.clock,
                  file_system ? std::move(file_system) : platform::real_file_system()};
  platform::WatchSender<bool> stop(false);
  // Each task races two waits, and its strand keeps the winner's completion and the loser's
  // cancellation on one sequence. With two strands the tasks can still run side by side.
  auto writer_strand = asio::make_strand(runtime.executor);
  auto reader_strand = asio::make_strand(runtime.executor);
  auto messages = bus.subscribe(writer_strand);
  // The writer gets a copy of `place` because the reader's task takes the original below.
  asio::co_spawn(writer_strand, run_writer(place, std::move(messages), stop.subscribe(writer_strand), random),
                 asio::detached);
  asio::co_spawn(reader_strand,
                 run_reader(std::move(place), std::move(bus), poll_period, stop.subscribe(reader_strand),
                            std::unordered_set<std::string>(present.begin(), present.end())),
                 asio::detached);
  return stop;
}

}  // namespace qvr::local_api
