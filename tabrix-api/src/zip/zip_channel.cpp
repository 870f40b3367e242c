#include "zip/zip_channel.hpp"

#include <memory>
#include <utility>

namespace tabrix::api {

ZipChunkSink zip_channel_sink(http::ChunkSender sender) {
  // Shared, so that the copies std::function makes of the sink count as one sender.
  auto shared = std::make_shared<const http::ChunkSender>(std::move(sender));
  return [shared](std::string chunk) { return http::send_download_chunk(*shared, std::move(chunk)); };
}

}  // namespace tabrix::api
