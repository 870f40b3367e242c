/*
 * Carries a streamed download as items through a bounded channel. An item holds either a chunk or,
 * with an empty chunk, an error message. Both send functions answer false when the send failed, so
 * a producer knows to stop.
 */
#include "tabrix-api/http/download_channel.hpp"

namespace tabrix::api::http {

std::pair<ChunkSender, ChunkReceiver> make_download_channel(const boost::asio::any_io_executor& executor) {
  return qvr::platform::make_bounded<DownloadItem>(executor, kDownloadChannelCapacity);
}

boost::asio::awaitable<bool> send_download_chunk(const ChunkSender& sender, std::string chunk) {
  DownloadItem item{std::move(chunk), std::nullopt};
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

boost::asio::awaitable<bool> send_download_error(ChunkSender& sender, std::string message) {
  DownloadItem item{std::string(), std::move(message)};
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

}  // namespace tabrix::api::http
