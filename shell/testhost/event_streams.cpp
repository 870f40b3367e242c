#include "event_streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

#include "tabrix-api/http/download_channel.hpp"

namespace qvr::shell::testhost {
namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;

/// Hands each line to the client as an event until the lines end or the client goes.
asio::awaitable<void> pump_events(platform::UnboundedReceiver<std::string> lines, http::ChunkSender chunks) {
  // Each chunk named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
  std::string chunk = ": open\n\n";
  for (;;) {
    auto sending = http::send_download_chunk(chunks, std::move(chunk));
    if (!co_await std::move(sending)) co_return;
    std::optional<std::string> line = co_await lines.recv();
    if (!line) co_return;
    chunk = "data: " + *line + "\n\n";
  }
}

}  // namespace

http::Response EventStreams::open(std::string window) {
  auto [sender, receiver] = platform::make_unbounded<std::string>(executor_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return http::text_response(503, http::kPlainText, "the host is stopping");
    streams_.push_back({std::move(window), std::move(sender)});
  }
  auto [chunks, body] = http::make_download_channel(executor_);
  asio::co_spawn(executor_, pump_events(std::move(receiver), std::move(chunks)), asio::detached);
  http::Response response = http::streamed_response(200, "text/event-stream", std::move(body));
  response.fields.set("cache-control", "no-cache");
  return response;
}

void EventStreams::send_where(const std::string& line, std::string_view window, bool every) {
  std::lock_guard lock(mutex_);
  // A stream whose client went away hands its line back: it is dropped here.
  std::erase_if(streams_, [&](const Stream& stream) {
    if (!every && stream.window != window) return false;
    return !stream.lines.send(line).has_value();
  });
}

void EventStreams::to_every_window(const std::string& line) { send_where(line, {}, true); }

void EventStreams::to_window(std::string_view window, const std::string& line) { send_where(line, window, false); }

void EventStreams::close_all() {
  std::vector<Stream> ending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ending.swap(streams_);
  }
}

}  // namespace qvr::shell::testhost
