/*
 * Turns a host name and port into TCP endpoints, reporting a failed lookup as a HostLookupError
 * value. The system resolver calls getaddrinfo, which blocks, so the call is handed to a
 * BlockingPool while the coroutine waits. MapHostResolver answers from a table filled by set or
 * set_in_turn and logs what was asked, without any network work; one mutex guards both table and
 * log.
 */
#include "platform/host_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace qvr::platform {

namespace {

// getaddrinfo's own error text, or errno's where it reports a system error.
std::string lookup_error_text(int code) {
  if (code == EAI_SYSTEM) return std::strerror(errno);
  return ::gai_strerror(code);
}

std::expected<ResolvedAddresses, HostLookupError> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo can list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return std::unexpected(HostLookupError{lookup_error_text(code)});
  ResolvedAddresses addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // The endpoint can hold just these two families, so others are passed over; the result may
    // therefore be empty even when the lookup succeeded.
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    // The raw socket address already carries family, port and address, so copying it fills the
    // endpoint; resize then checks its length.
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    endpoint.resize(at->ai_addrlen);
    addresses.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return addresses;
}

class SystemHostResolver final : public HostResolver {
 public:
  explicit SystemHostResolver(std::shared_ptr<BlockingPool> pool) : pool_(std::move(pool)) {}

  asio::awaitable<std::expected<ResolvedAddresses, HostLookupError>> resolve(std::string host,
                                                                            std::uint16_t port) override {
    // The lambda owns the host string, so the worker does not depend on the coroutine's parameter.
    auto lookup = [host = std::move(host), port] { return system_lookup(host, port); };
    auto looked_up = co_await pool_->run(std::move(lookup));
    if (!looked_up) co_return std::unexpected(HostLookupError{looked_up.error().message});
    co_return std::move(*looked_up);
  }

 private:
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver(std::shared_ptr<BlockingPool> pool) {
  return std::make_shared<SystemHostResolver>(std::move(pool));
}

void MapHostResolver::set(std::string host, std::vector<asio::ip::address> addresses) {
  std::vector<std::vector<asio::ip::address>> answers;
  // A list of one answer never advances, so each lookup of the host gets the same addresses.
  answers.push_back(std::move(addresses));
  set_in_turn(std::move(host), std::move(answers));
}

void MapHostResolver::set_in_turn(std::string host, std::vector<std::vector<asio::ip::address>> answers) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier entry for the host and starts again at its first answer.
  entries_[std::move(host)] = Entry{std::move(answers), 0};
}

std::vector<MapHostResolver::Lookup> MapHostResolver::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::expected<ResolvedAddresses, HostLookupError> MapHostResolver::answer(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Logged before the search, so a host without an answer shows up in asked() too.
  asked_.push_back({host, port});
  const auto at = entries_.find(host);
  if (at == entries_.end() || at->second.answers.empty()) {
    return std::unexpected(HostLookupError{"no test answer for '" + host + "'"});
  }
  Entry& entry = at->second;
  const auto& answer = entry.answers[entry.next];
  // Stops at the last answer, which then repeats: with two answers the index runs 0, 1, 1. This
  // also keeps it within the list.
  if (entry.next + 1 < entry.answers.size()) ++entry.next;
  ResolvedAddresses addresses;
  for (const auto& address : answer) addresses.emplace_back(address, port);
  return addresses;
}

asio::awaitable<std::expected<ResolvedAddresses, HostLookupError>> MapHostResolver::resolve(std::string host,
                                                                                           std::uint16_t port) {
  co_return answer(host, port);
}

}  // namespace qvr::platform
