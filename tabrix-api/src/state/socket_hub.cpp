#include "tabrix-api/state/socket_hub.hpp"

namespace tabrix::api {
namespace {

class SocketlessHub final : public SocketHub {
 public:
  void resync_all() override {}
  boost::asio::awaitable<void> dispatch(const core::BusMsg&) override { co_return; }
  boost::asio::awaitable<void> recheck_reports(std::uint64_t) override { co_return; }
  boost::asio::awaitable<void> recheck_datasets(std::uint64_t) override { co_return; }
};

}  // namespace

SocketHub::~SocketHub() = default;

std::shared_ptr<SocketHub> new_socketless_hub() { return std::make_shared<SocketlessHub>(); }

}  // namespace tabrix::api
