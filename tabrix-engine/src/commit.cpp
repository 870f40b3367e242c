#include "tabrix-engine/commit.hpp"

#include "platform/bounded.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

asio::awaitable<store::StoreResult<store::ObjectVersion>> write_one_receipt(store::DocumentStore store,
                                                                           std::string path,
                                                                           core::Receipt receipt) {
  co_return co_await store::put_json(store, std::move(path), receipt);
}

}  // namespace

asio::awaitable<store::StoreResult<std::vector<store::ObjectVersion>>> write_receipts(
    store::DocumentStore store, std::vector<std::pair<std::string, core::Receipt>> receipts) {
  // Each write takes its pair out of the list as it starts, so the list is consumed in order.
  auto make = [&store, &receipts](std::size_t i) {
    return write_one_receipt(store, std::move(receipts[i].first), std::move(receipts[i].second));
  };
  co_return co_await qvr::platform::run_bounded<store::ObjectVersion, store::StoreError>(
      receipts.size(), kReceiptWritesInFlight, make);
}

}  // namespace tabrix::engine
