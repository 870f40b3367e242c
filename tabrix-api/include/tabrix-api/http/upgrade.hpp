#pragma once
// A connection the HTTP server handed over after a request was answered "101 Switching
// Protocols" (message.hpp's `ConnectionTaker`): the socket with nothing of the answer written yet,
// the request that asked for the upgrade, and the fields the application's layers put on the
// answer (the security and CORS headers), which the taker's handshake answer carries.
//
// The server keeps no reference to the connection, so it no longer closes it when it stops: it
// requests `server_stopping` instead, and whoever holds the connection ends it then. The
// connection still counts against the server's cap while its `place` is held.
//
// A plain value, moved to its new owner; used from one task at a time.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <stop_token>

#include "tabrix-api/http/message.hpp"

namespace tabrix::api::http {

struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  /// The request head as it arrived (a GET over HTTP/1.1 without a body).
  Request request;
  /// The fields of the application's 101 answer.
  Fields fields;
  /// Requested when the server that accepted the connection stops.
  std::stop_token server_stopping;
  /// The connection's place under the server's connection cap, given back when the last copy of
  /// it goes: keep it as long as the socket is open.
  std::shared_ptr<void> place;
};

}  // namespace tabrix::api::http
