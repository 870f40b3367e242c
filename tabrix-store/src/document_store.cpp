/*
 * Turns the blocking calls of an object store into awaitable document operations. An operation
 * maps the caller's path text to an object path, packs that with a handle to the store into a
 * closure, and runs the closure on the blocking pool, so the awaiting coroutine does not block on
 * storage. Results are translated on the way back: a missing object is a normal answer for reads
 * and deletes, failed writes name the caller's own path, and other failures are carried as the
 * object store's error. Calls on many objects are cut into parts that run side by side, with one
 * result per object in input order.
 */
#include "tabrix-store/document_store.hpp"

#include <fmt/format.h>

#include "platform/blocking_pool.hpp"
#include "platform/bounded.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::store {

namespace asio = boost::asio;
using Kind = ObjectStoreError::Kind;

namespace {

// Runs `call` (which gives a StoreResult) on the pool; a call that could not complete is the object
// store's Join error. Callers hand it a named closure, never a temporary one: g++ 12 destroys a
// closure temporary passed by value into a coroutine inside a co_await expression twice.
template <class F>
auto on_pool(qvr::platform::BlockingPool& pool, F call) -> asio::awaitable<std::invoke_result_t<F&>> {
  // Two layers of failure meet here: `done` is empty when the pool could not complete the call,
  // while an error that the call itself returned sits inside `*done` and is passed on as it is.
  auto done = co_await pool.run(std::move(call));
  if (!done) co_return std::unexpected(StoreError::object_store(ObjectStoreError::join(done.error().message)));
  co_return std::move(*done);
}

std::vector<ObjectEntry> entries_of(std::vector<ObjectMeta> metas) {
  std::vector<ObjectEntry> out;
  out.reserve(metas.size());
  for (auto& m : metas) out.push_back({m.location.as_str(), m.size, m.last_modified});
  return out;
}

}  // namespace

DocumentStore::DocumentStore(std::string name, std::shared_ptr<ObjectStore> store, StoreKind kind,
                             std::shared_ptr<qvr::platform::BlockingPool> pool)
    : name_(std::move(name)), store_(std::move(store)), kind_(kind), pool_(std::move(pool)) {}

DocumentStore DocumentStore::routed(std::shared_ptr<TenantRouter> router,
                                    std::shared_ptr<qvr::platform::BlockingPool> pool) {
  return DocumentStore("routed", std::move(router), StoreKind::Routed, std::move(pool));
}

DocumentStore DocumentStore::memory(std::shared_ptr<qvr::platform::BlockingPool> pool) {
  return memory_over(std::make_shared<InMemoryStore>(), std::move(pool));
}

DocumentStore DocumentStore::memory_over(std::shared_ptr<ObjectStore> store,
                                         std::shared_ptr<qvr::platform::BlockingPool> pool) {
  return DocumentStore("memory", std::move(store), StoreKind::Memory, std::move(pool));
}

asio::awaitable<StoreResult<std::optional<StoredObject>>> DocumentStore::get_object(std::string path) const {
  // The closure holds its own share of the store and a copy of the kind instead of `this`, so the
  // work on the pool thread does not reach back into the DocumentStore.
  auto job = [store = store_, kind = kind_, object = ObjectPath::from_text(path)]()
                                         -> StoreResult<std::optional<StoredObject>> {
    // The routed kind's version is the content e-tag worked out below, whatever the store reports:
    // the store need not work one out too.
    GetOptions options;
    options.e_tag = kind != StoreKind::Routed;
    auto got = store->get(object, options);
    if (!got) {
      // Absence is an answer, not a failure: the caller gets a successful result holding no
      // object.
      if (got.error().kind == Kind::NotFound) return std::nullopt;
      return std::unexpected(StoreError::object_store(std::move(got.error())));
    }
    // The version has to be worked out before the next line moves the bytes away, because for the
    // routed kind it is derived from the content.
    auto version = put_result_etag(kind, got->bytes, std::move(got->meta.e_tag), std::move(got->meta.version));
    return StoredObject{std::move(got->bytes), std::move(version)};
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

namespace {

// Reads for callers that want the content alone, so the store is told that no e-tag is needed. It
// runs inside a pool job and blocks; the single read and the batch read share it, which keeps
// their handling of missing objects the same.
StoreResult<std::optional<std::string>> read_bytes(ObjectStore& store, const ObjectPath& object) {
  GetOptions options;
  options.e_tag = false;
  auto got = store.get(object, options);
  if (!got) {
    if (got.error().kind == Kind::NotFound) return std::nullopt;
    return std::unexpected(StoreError::object_store(std::move(got.error())));
  }
  return std::move(got->bytes);
}

}  // namespace

asio::awaitable<StoreResult<std::optional<std::string>>> DocumentStore::get_object_bytes(std::string path) const {
  auto job = [store = store_, object = ObjectPath::from_text(path)] { return read_bytes(*store, object); };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<ConditionalRead>> DocumentStore::get_object_if_changed(
    std::string path, std::optional<std::string> known_e_tag) const {
  if (kind_ == StoreKind::Routed) {
    // The file store's own answer to the condition would compare another e-tag than the content
    // e-tag every version of this kind is, so the object is read whole and compared here.
    auto got = co_await get_object(std::move(path));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return ConditionalRead{ConditionalRead::Missing{}};
    // A caller that passes no known e-tag gets Modified for any object that is present.
    if (known_e_tag && (*got)->version.e_tag == known_e_tag) co_return ConditionalRead{ConditionalRead::NotModified{}};
    co_return ConditionalRead{ConditionalRead::Modified{std::move(**got)}};
  }
  auto job = [store = store_, object = ObjectPath::from_text(path),
                                      known = std::move(known_e_tag)]() -> StoreResult<ConditionalRead> {
    // Here the store itself judges the condition and reports an unchanged object as a NotModified
    // error, which is turned into a successful answer below, just like NotFound. With no known
    // e-tag the read is unconditional.
    auto got = store->get(object, GetOptions{known});
    if (!got) {
      if (got.error().kind == Kind::NotFound) return ConditionalRead{ConditionalRead::Missing{}};
      if (got.error().kind == Kind::NotModified) return ConditionalRead{ConditionalRead::NotModified{}};
      return std::unexpected(StoreError::object_store(std::move(got.error())));
    }
    return ConditionalRead{ConditionalRead::Modified{
        StoredObject{std::move(got->bytes), ObjectVersion{std::move(got->meta.e_tag), std::move(got->meta.version)}}}};
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<ObjectVersion>> DocumentStore::put_object_with_mode(std::string path, std::string bytes,
                                                                               WriteMode mode) const {
  // Captures are initialized in the order written, so `object` must come before `path`: the other
  // way round it would be built from a string already moved from. The text is kept beside the
  // object path because errors name the document as the caller wrote it.
  auto job = [store = store_, kind = kind_, object = ObjectPath::from_text(path),
                                      path = std::move(path), bytes = std::move(bytes),
                                      mode = std::move(mode)]() -> StoreResult<ObjectVersion> {
    auto put = store->put(object, bytes, mode);
    // A lost conditional write leaves here as Conflict and a create of a present object as
    // AlreadyExists, so the create, update and overwrite calls built on this method share one
    // error mapping.
    if (!put) return std::unexpected(store_error_of_put(path, std::move(put.error())));
    return put_result_etag(kind, bytes, std::move(put->e_tag), std::move(put->version));
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<ObjectVersion>> DocumentStore::put_object(std::string path, std::string bytes) const {
  return put_object_with_mode(std::move(path), std::move(bytes), WriteMode::overwrite());
}

asio::awaitable<StoreResult<ObjectVersion>> DocumentStore::create_object(std::string path, std::string bytes) const {
  return put_object_with_mode(std::move(path), std::move(bytes), WriteMode::create());
}

namespace {

using CreateResults = std::vector<StoreResult<ObjectVersion>>;

// A many-object call is cut into parts of at least this many objects, at most this many parts at
// once: each part is one job of the pool, so that the parts' flushes and reads wait side by side.
constexpr std::size_t kPartObjects = 128;
// Both limits shape the cut: the part size grows once the count passes 1024 (128 times 8), so that
// there are never more than 8 parts.
constexpr std::size_t kParts = 8;

template <class R>
struct DonePart {
  // Lets the merge put each part's results in the right place without relying on the order in
  // which the parts are handed back.
  std::size_t first = 0;  ///< the call's index of the part's first object
  std::vector<R> results;
};

// Runs `job_of(first, last)`, a job that owns its part's inputs and gives one result per object,
// for each part of `count` objects, the parts at once on `pool`; the results in input order. A
// failure of the pool itself is the Join error of each object of its part.
template <class R, class JobOf>
asio::awaitable<std::vector<R>> run_in_parts(std::shared_ptr<qvr::platform::BlockingPool> pool, std::size_t count,
                                             JobOf job_of) {
  // The division rounds up. For 300 objects, 300/8 gives 38, the minimum of 128 wins, and the 3
  // parts hold 128, 128 and 44. For 2000 objects the part size is 250 and there are 8 parts.
  const std::size_t part = std::max(kPartObjects, (count + kParts - 1) / kParts);
  const std::size_t parts = (count + part - 1) / part;
  // The references captured here stay valid because this coroutine's frame holds `part`, `count`,
  // `pool` and `job_of` until `run_bounded` has been awaited to its end.
  auto make = [&](std::size_t i) -> asio::awaitable<std::expected<DonePart<R>, StoreError>> {
    const std::size_t first = i * part;
    const std::size_t last = std::min(count, first + part);
    auto done = co_await pool->run(job_of(first, last));
    if (done) co_return DonePart<R>{first, std::move(*done)};
    // The part is returned as a success whose every result is the Join error, so a pool failure in
    // one part leaves the outcomes of the other parts intact.
    co_return DonePart<R>{
        first, std::vector<R>(last - first, std::unexpected(StoreError::object_store(ObjectStoreError::join(done.error().message))))};
  };
  auto ran = co_await qvr::platform::run_bounded<DonePart<R>, StoreError>(parts, parts, make);
  // The slots start as default results, which count as successes, and are then overwritten. A job
  // must therefore give exactly one result per object: fewer would leave false successes, more
  // would spill into the next part's slots.
  std::vector<R> out(count);
  // The parts never fail as a whole: each object's outcome is in its result.
  for (DonePart<R>& done : ran.value())
    std::move(done.results.begin(), done.results.end(), out.begin() + static_cast<std::ptrdiff_t>(done.first));
  co_return out;
}

// Creates one part's documents with a single call to the store and pairs the answers with the
// documents by index. One document's failure does not affect the results of the others.
CreateResults create_on_store(ObjectStore& store, StoreKind kind, const std::vector<NewDocument>& documents) {
  std::vector<ObjectPath> paths;
  paths.reserve(documents.size());
  for (const NewDocument& document : documents) paths.push_back(ObjectPath::from_text(document.path));
  std::vector<NewObject> objects;
  objects.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) objects.push_back({paths[i], documents[i].bytes});
  std::vector<CreateResult> created = store.create_objects(objects);
  CreateResults out;
  out.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // A store may answer with fewer results than it was given objects. With 3 documents and 2
    // results, the third gets an error of its own, so the output still has one entry per document.
    if (i >= created.size()) {
      out.emplace_back(std::unexpected(
          StoreError::object_store(ObjectStoreError::generic(store.display(), "create produced no result"))));
    } else if (!created[i]) {
      out.emplace_back(std::unexpected(store_error_of_put(documents[i].path, std::move(created[i].error()))));
    } else {
      out.emplace_back(
          put_result_etag(kind, documents[i].bytes, std::move(created[i]->e_tag), std::move(created[i]->version)));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<StoreResult<ObjectVersion>>> DocumentStore::create_objects(
    std::vector<NewDocument> documents) const {
  // Moving the strings out is sound because the parts' ranges do not overlap, so no document is
  // taken twice. The vector itself keeps its size and lives in this coroutine's frame until all
  // parts are done.
  auto job_of = [&](std::size_t first, std::size_t last) {
    std::vector<NewDocument> own(std::make_move_iterator(documents.begin() + static_cast<std::ptrdiff_t>(first)),
                                 std::make_move_iterator(documents.begin() + static_cast<std::ptrdiff_t>(last)));
    return [store = store_, kind = kind_, own = std::move(own)] { return create_on_store(*store, kind, own); };
  };
  co_return co_await run_in_parts<StoreResult<ObjectVersion>>(pool_, documents.size(), job_of);
}

asio::awaitable<std::vector<StoreResult<std::optional<std::string>>>> DocumentStore::get_objects_bytes(
    std::vector<std::string> paths) const {
  // Only the object paths go into the job. Within a part the reads run one after another, and a
  // failed read is stored as that object's result without stopping the ones after it.
  auto job_of = [&](std::size_t first, std::size_t last) {
    std::vector<ObjectPath> own;
    own.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) own.push_back(ObjectPath::from_text(paths[i]));
    return [store = store_, own = std::move(own)] {
      std::vector<StoreResult<std::optional<std::string>>> out;
      out.reserve(own.size());
      for (const ObjectPath& object : own) out.push_back(read_bytes(*store, object));
      return out;
    };
  };
  co_return co_await run_in_parts<StoreResult<std::optional<std::string>>>(pool_, paths.size(), job_of);
}

// This is a plain function, not a coroutine, so `expected` is read during the call itself and not
// when the returned awaitable is first resumed.
asio::awaitable<StoreResult<ObjectVersion>> DocumentStore::update_object(std::string path, std::string bytes,
                                                                        const ObjectVersion& expected) const {
  return put_object_with_mode(std::move(path), std::move(bytes),
                              WriteMode::update(UpdateVersion{expected.e_tag, expected.version}));
}

asio::awaitable<StoreResult<void>> DocumentStore::append_lines(std::string path, std::string lines) const {
  // As in `put_object_with_mode`, `object` has to be initialized before `path` is moved, and the
  // text is kept for the error.
  auto job = [store = store_, object = ObjectPath::from_text(path), path = std::move(path),
              lines = std::move(lines)]() -> StoreResult<void> {
    auto appended = store->append_lines(object, lines);
    if (!appended) return std::unexpected(store_error_of_put(path, std::move(appended.error())));
    return {};
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<void>> DocumentStore::delete_object(std::string path) const {
  auto job = [store = store_, object = ObjectPath::from_text(path)]() -> StoreResult<void> {
    auto deleted = store->delete_object(object);
    // Deleting an object that is already gone succeeds, so a delete can be repeated.
    if (!deleted && deleted.error().kind != Kind::NotFound)
      return std::unexpected(StoreError::object_store(std::move(deleted.error())));
    return {};
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<void>> DocumentStore::delete_objects(std::vector<std::string> paths) const {
  std::vector<ObjectPath> objects;
  objects.reserve(paths.size());
  for (const auto& p : paths) objects.push_back(ObjectPath::from_text(p));
  co_return co_await delete_objects(std::move(objects));
}

asio::awaitable<StoreResult<void>> DocumentStore::delete_objects(std::vector<ObjectPath> paths) const {
  // An empty list succeeds without taking a pool thread or calling the store.
  if (paths.empty()) co_return StoreResult<void>{};
  // The closure is `mutable` because it moves its paths out when it runs, so it can do its work
  // only once.
  auto job = [store = store_, paths = std::move(paths)]() mutable -> StoreResult<void> {
    std::vector<DeleteResult> stream(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    // The store has handed back its whole list of results before the loop looks at them. The first
    // error other than NotFound is returned; later ones are dropped, and the caller is not told
    // which objects were deleted.
    for (auto& r : store->delete_stream(std::move(stream))) {
      if (!r && r.error().kind != Kind::NotFound) return std::unexpected(StoreError::object_store(std::move(r.error())));
    }
    return {};
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<std::vector<ObjectEntry>>> DocumentStore::list_objects(std::string prefix) const {
  co_return co_await list_objects(ObjectPath::from_text(prefix));
}

// Takes a path that is already in object form, so it is used as it stands; the text overload above
// does the mapping first.
asio::awaitable<StoreResult<std::vector<ObjectEntry>>> DocumentStore::list_objects(ObjectPath prefix) const {
  auto job = [store = store_,
                                      prefix = std::move(prefix)]() -> StoreResult<std::vector<ObjectEntry>> {
    auto listed = store->list(prefix);
    if (!listed) return std::unexpected(StoreError::object_store(std::move(listed.error())));
    return entries_of(std::move(*listed));
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<std::vector<ObjectPath>>> DocumentStore::list_subdirectories(std::string prefix) const {
  auto job = [store = store_, prefix = ObjectPath::from_text(prefix)]()
                                         -> StoreResult<std::vector<ObjectPath>> {
    auto listed = store->list_subdirectories(prefix);
    if (!listed) return std::unexpected(StoreError::object_store(std::move(listed.error())));
    return std::move(*listed);
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

asio::awaitable<StoreResult<std::uint64_t>> DocumentStore::remove_leftovers(std::string prefix,
                                                                          std::chrono::seconds age) const {
  auto job = [store = store_, prefix = ObjectPath::from_text(prefix), age]() -> StoreResult<std::uint64_t> {
    auto removed = store->remove_leftovers(prefix, age);
    if (!removed) return std::unexpected(StoreError::object_store(std::move(removed.error())));
    return *removed;
  };
  co_return co_await on_pool(*pool_, std::move(job));
}

// Lists first and deletes afterwards, in separate pool jobs, so this is not atomic: an object
// written under the prefix after the listing stays.
asio::awaitable<StoreResult<std::uint64_t>> DocumentStore::delete_prefix(std::string prefix) const {
  auto listed = co_await list_objects(std::move(prefix));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<ObjectPath> paths;
  paths.reserve(listed->size());
  for (const auto& e : *listed) {
    // Listed paths are object paths already; mapping them again would encode their "%".
    auto parsed = ObjectPath::parse(e.path);
    // One path that does not parse ends the call before anything has been deleted, since the
    // deletes start only after the whole list is converted.
    if (!parsed)
      co_return std::unexpected(StoreError::object_store(
          ObjectStoreError::generic(store_->display(), fmt::format("listed a path that is not an object path: {}", e.path))));
    paths.push_back(std::move(*parsed));
  }
  auto deleted = co_await delete_objects(std::move(paths));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // Counts the objects listed, not those this call removed itself: if 5 were listed and another
  // writer deleted one of them in between, the result is still 5.
  co_return static_cast<std::uint64_t>(listed->size());
}

}  // namespace tabrix::store
