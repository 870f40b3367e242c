#pragma once
// The channel between the task that produces a streamed body (a download, an export, a run's
// events) and the response that sends it: a bounded queue of items, each a chunk of the body or an
// error. The server sends the chunks in order; on an error item it sends what was queued before
// it, then closes the connection without the body's last chunk, so that the client sees an
// incomplete answer instead of a short one that looks whole. When every sender is gone the body
// ends normally; when the client goes away the receiver goes with the answer and every later send
// fails.
//
// Senders are copied freely; each send waits on its own executor while the queue is full.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/bounded_channel.hpp"
#include "tabrix-api/http/message.hpp"

namespace tabrix::api::http {

/// One piece of a streamed body: a `chunk`, or, with an `error`, the end of a failed body (its
/// chunk is then not sent).
struct DownloadItem {
  std::string chunk;
  std::optional<std::string> error;
};

using ChunkSender = qvr::platform::BoundedSender<DownloadItem>;

/// How many items wait in a download channel before its senders wait for the client.
inline constexpr std::size_t kDownloadChannelCapacity = 8;

/// A new channel of `kDownloadChannelCapacity` items whose receiver wakes on `executor`.
[[nodiscard]] std::pair<ChunkSender, ChunkReceiver> make_download_channel(const boost::asio::any_io_executor& executor);

/// Sends `chunk`, waiting while the channel is full; false once the receiver is gone.
[[nodiscard]] boost::asio::awaitable<bool> send_download_chunk(const ChunkSender& sender, std::string chunk);

/// Sends the error that ends the body as a failed one, waiting while the channel is full; false
/// once the receiver is gone.
[[nodiscard]] boost::asio::awaitable<bool> send_download_error(ChunkSender& sender, std::string message);

}  // namespace tabrix::api::http
