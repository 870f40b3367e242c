#pragma once
// What the cloud proxy is made of, one per program and shared (by reference count) by its route
// handlers, the browser sign-in and the cloud commands for the length of each call. Everything but
// the jar and the cells is fixed at the start; the jar and the registry keep their own locks, held
// for one step each and never across a network wait.

#include <memory>
#include <string>
#include <vector>

#include "platform/cookie_jar.hpp"
#include "platform/http_client.hpp"
#include "shell/cloud/cloud_bases.hpp"
#include "cloud/cells.hpp"
#include "cloud/cloud_session.hpp"

namespace qvr::platform {
class BlockingPool;
class SerialContext;
}  // namespace qvr::platform

namespace qvr::shell::cloud {

struct CloudProxyState {
  CloudBases bases;
  /// The local API's launch key, which callers present as "x-qvr-key".
  std::string launch_key;
  /// The web view's origins; an "origin" header must equal one byte for byte.
  std::vector<std::string> allowed_origins;
  /// "cloud-session.bin" of the data folder and its key.
  std::shared_ptr<const CloudSessionFile> session;
  /// The cloud session's cookies, shared with `http_client`.
  std::shared_ptr<platform::CookieJar> cookie_jar;
  /// Every cloud call goes through this client (the jar, the user agent, the loopback pins).
  std::shared_ptr<const platform::HttpClient> http_client;
  /// Where the background saves of the session file run.
  std::shared_ptr<platform::BlockingPool> pool;
  CellRegistry cells;
  /// The cloud report mode is off: the report routes answer "not available".
  bool reports_off = true;
  /// Where the WebSocket bridges run, both directions and both sockets of each: one thread, so
  /// that a message's steps never wait for another thread to wake.
  std::shared_ptr<platform::SerialContext> bridges;
};

}  // namespace qvr::shell::cloud
