#pragma once
// The server-sent event streams of "/ipc/events?window={label}": what the window system hands to
// a window's web view (events to every view, channel messages to one), sent on to each stream
// opened for that window, in order.
//
// A stream begins with the comment line ": open" (so that a client knows its stream is in place
// before it makes the call whose messages it waits for), then one event per delivery:
// "data: {line}\n\n" with the same JSON line the host writes on standard output. A client that
// goes away ends its stream; `close_all` ends every stream, as the host stops.
//
// Safe from any thread; delivery never waits for a client.

#include <boost/asio/any_io_executor.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unbounded.hpp"
#include "tabrix-api/http/message.hpp"

namespace qvr::shell::testhost {

class EventStreams {
 public:
  explicit EventStreams(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// A new stream of `window`'s deliveries, as the answer of its request.
  [[nodiscard]] tabrix::api::http::Response open(std::string window);
  /// `line` to every stream.
  void to_every_window(const std::string& line);
  /// `line` to the streams of `window`.
  void to_window(std::string_view window, const std::string& line);
  /// Ends every stream; later ones are refused (503).
  void close_all();

 private:
  struct Stream {
    std::string window;
    platform::UnboundedSender<std::string> lines;
  };
  void send_where(const std::string& line, std::string_view window, bool every);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Stream> streams_;
};

}  // namespace qvr::shell::testhost
