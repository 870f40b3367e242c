/*
 * Saves an encoded document only if the stored state is still what the caller expects: the given
 * version, or no document at all.
 */
#include "tabrix-store/json_document.hpp"

namespace tabrix::store {

boost::asio::awaitable<StoreResult<ObjectVersion>> save_encoded(const DocumentStore& store, std::string path,
                                                               std::string bytes,
                                                               std::optional<ObjectVersion> expected) {
  if (expected) co_return co_await store.update_object(std::move(path), std::move(bytes), *expected);
  auto created = co_await store.create_object(path, std::move(bytes));
  // Turned into a conflict, so a lost race looks the same to the caller for a create as for an
  // update.
  if (!created && created.error().is_already_exists())
    co_return std::unexpected(StoreError::conflict(std::move(path)));
  co_return created;
}

}  // namespace tabrix::store
