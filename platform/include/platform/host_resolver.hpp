#pragma once
// Turning a host name into the network addresses to connect to, behind one interface: the
// system's resolver for the program, a map of answers for tests. A caller that checks where a
// connection may go resolves once through this and connects only to the addresses it checked, so
// that a name answering otherwise a moment later cannot lead the connection elsewhere.
//
// Both resolvers are safe to use from many threads at once; a lookup's coroutine resumes on the
// executor it awaited from.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"

namespace qvr::platform {

/// Why a name gave no addresses: the resolver's own text, for logs, never for users.
struct HostLookupError {
  std::string message;
  friend bool operator==(const HostLookupError&, const HostLookupError&) = default;
};

/// The addresses of a name with the port asked for, in the resolver's order.
using ResolvedAddresses = std::vector<asio::ip::tcp::endpoint>;

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  /// The addresses `host` stands for, each with `port`; an address literal gives itself. An error
  /// when the name is unknown or the lookup fails; an empty list is possible, and the caller judges
  /// it.
  [[nodiscard]] virtual asio::awaitable<std::expected<ResolvedAddresses, HostLookupError>> resolve(
      std::string host, std::uint16_t port) = 0;
};

/// The system's resolver (getaddrinfo, for stream sockets, IPv4 and IPv6): each lookup is one call
/// on `pool`, which it keeps alive, since a lookup may block for as long as the name servers take.
[[nodiscard]] std::shared_ptr<HostResolver> system_host_resolver(std::shared_ptr<BlockingPool> pool);

/// A resolver answering from a map that a test fills and may change between lookups. A name it
/// does not hold fails as an unknown name would; names are matched exactly.
class MapHostResolver final : public HostResolver {
 public:
  /// From now on `host` resolves to `addresses` (possibly none).
  void set(std::string host, std::vector<asio::ip::address> addresses);
  /// From now on each lookup of `host` takes the next of `answers`; the last stays once reached.
  void set_in_turn(std::string host, std::vector<std::vector<asio::ip::address>> answers);
  /// One lookup asked for: the name and the port.
  struct Lookup {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Lookup&, const Lookup&) = default;
  };
  /// Every lookup asked for so far, in order, answered or not.
  [[nodiscard]] std::vector<Lookup> asked() const;

  [[nodiscard]] asio::awaitable<std::expected<ResolvedAddresses, HostLookupError>> resolve(
      std::string host, std::uint16_t port) override;

 private:
  std::expected<ResolvedAddresses, HostLookupError> answer(const std::string& host, std::uint16_t port);

  struct Entry {
    std::vector<std::vector<asio::ip::address>> answers;
    std::size_t next = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<Lookup> asked_;
};

}  // namespace qvr::platform
