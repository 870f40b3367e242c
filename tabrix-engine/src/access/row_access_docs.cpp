/*
 * Reads a dataset's row-access document from the store, giving a default-constructed one when
 * nothing is stored there, so that a dataset without rules needs no special case.
 */
#include "tabrix-engine/access/row_access_docs.hpp"

#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

boost::asio::awaitable<store::StoreResult<core::RowAccessDoc>> read_row_access_doc(const store::DocumentStore& store,
                                                                                   std::uint64_t tenant,
                                                                                   std::uint64_t dataset) {
  auto read = co_await store::get_json<core::RowAccessDoc>(store, dataset_row_access_path(tenant, dataset));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The outer result carries a store failure, the inner optional an absent document.
  if (!*read) co_return core::RowAccessDoc{};
  co_return std::move((*read)->document);
}

}  // namespace tabrix::engine
