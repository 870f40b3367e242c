#pragma once
// The TLS stream of an `Encrypted` transport: Asio's OpenSSL stream over the framing stream.

#include <boost/asio/ssl/stream.hpp>

#include "client/tls/prelogin_tls_stream.hpp"
#include "tesmark/client/transport.hpp"

namespace tesmark {

class TlsChannel {
 public:
  TlsChannel(PreloginTlsStream stream, SSL* ssl) : stream_(std::move(stream), ssl) {}
  [[nodiscard]] boost::asio::ssl::stream<PreloginTlsStream>& stream() noexcept { return stream_; }

 private:
  boost::asio::ssl::stream<PreloginTlsStream> stream_;
};

}  // namespace tesmark
