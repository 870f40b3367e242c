#pragma once
// A ZIP writer's output into a download channel, so that an archive goes out while it is written
// and its writer waits once the channel holds its capacity of chunks.

#include "tabrix-api/http/download_channel.hpp"
#include "zip/zip_stream_writer.hpp"

namespace tabrix::api {

/// Sends each chunk into the channel of `sender`; false (the writer then fails "the download was
/// closed") once the receiver is gone.
[[nodiscard]] ZipChunkSink zip_channel_sink(http::ChunkSender sender);

}  // namespace tabrix::api
