#include "maintenance/unreferenced_files.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <utility>

#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/object_path.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

constexpr std::string_view kLeaseSuffix = ".lease";

nanoseconds age_of(const store::ObjectEntry& entry, std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<nanoseconds>(now - entry.last_modified);
}

// A listed path as the object path it already is. Listings only give such paths; one that is not
// would be deleted under another name, so it fails the step.
std::expected<store::ObjectPath, EngineError> listed_path(const store::DocumentStore& store, const std::string& path) {
  auto parsed = store::ObjectPath::parse(path);
  if (parsed) return std::move(*parsed);
  return std::unexpected(EngineError::from_store(store::StoreError::object_store(store::ObjectStoreError::generic(
      store.store()->display(), fmt::format("listed a path that is not an object path: {}", path)))));
}

asio::awaitable<std::expected<std::vector<store::ObjectEntry>, EngineError>> list_under(Engine& engine,
                                                                                       std::string prefix) {
  auto listed = co_await engine.store().list_objects(std::move(prefix));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  co_return std::move(*listed);
}

// Whether the upload lease document at `path` lets its upload go: it reads as a lease whose expiry
// is not ahead of `now`. Gone meanwhile lets it go too.
asio::awaitable<std::expected<bool, EngineError>> upload_lease_lapsed(Engine& engine, const std::string& path,
                                                                      const core::UtcDateTime& now) {
  auto got = co_await engine.store().get_object(path);
  if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
  if (!*got) co_return true;
  auto lease = store::decode_json<core::LeaseDoc>(path, (*got)->bytes);
  co_return lease && lease->expires_at <= now;
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> delete_listed_objects(Engine& engine, std::uint64_t dataset,
                                                                        const store::Lease& lease,
                                                                        const std::vector<std::string>& paths) {
  if (paths.empty()) co_return std::expected<void, EngineError>();
  std::vector<store::ObjectPath> objects;
  objects.reserve(paths.size());
  for (const std::string& path : paths) {
    auto object = listed_path(engine.store(), path);
    if (!object) co_return std::unexpected(std::move(object.error()));
    objects.push_back(std::move(*object));
  }
  if (!lease.is_valid()) co_return std::unexpected(lost_dataset_lease(dataset));
  auto deleted = co_await engine.store().delete_objects(std::move(objects));
  if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  co_return std::expected<void, EngineError>();
}

asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_unreferenced_generations(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const std::set<std::uint32_t>& referenced,
    const store::Lease& lease) {
  const nanoseconds grace = engine.settings().orphan_file_age;
  const auto now = engine.clock().wall_now();
  const std::string dir = dataset_dir_path(tenant, dataset);
  auto folders = co_await engine.store().list_subdirectories(dir);
  if (!folders) co_return std::unexpected(EngineError::from_store(std::move(folders.error())));

  std::uint64_t removed = 0;
  for (const store::ObjectPath& folder : *folders) {
    const auto generation = parse_generation_dir(folder.filename());
    if (!generation || referenced.contains(*generation)) continue;
    // The folder as named ("gen+4", "gen04" included), so that what is judged is what is deleted.
    auto listed = co_await engine.store().list_objects(folder);
    if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
    bool recent = false;
    std::vector<std::string> paths;
    for (const store::ObjectEntry& entry : *listed) {
      recent = recent || age_of(entry, now) < grace;
      paths.push_back(entry.path);
    }
    // A folder the store keeps once empty is listed again by every later pass; it counts only
    // when something in it went.
    if (recent || paths.empty()) continue;
    auto deleted = co_await delete_listed_objects(engine, dataset, lease, paths);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    ++removed;
  }
  co_return removed;
}

asio::awaitable<std::expected<GenerationSweep, EngineError>> sweep_current_generation(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint32_t generation,
    const std::set<std::string>& referenced_files, std::chrono::system_clock::time_point now,
    const store::Lease& lease) {
  const nanoseconds grace = engine.settings().orphan_file_age;
  const nanoseconds retention = engine.settings().receipt_retention;
  const std::string dir = dataset_dir_path(tenant, dataset);
  const std::string folder = fmt::format("{}/gen{}/", dir, generation);
  const std::string receipts = folder + "receipts/";
  // Manifests name files by document path, listings give object paths: compare in the latter form.
  std::set<std::string> referenced;
  for (const std::string& file : referenced_files)
    referenced.insert(store::ObjectPath::from_text(fmt::format("{}/{}", dir, file)).as_str());

  auto listed = co_await list_under(engine, folder);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  GenerationSweep sweep;
  std::vector<std::string> selected;
  for (store::ObjectEntry& entry : *listed) {
    const nanoseconds age = age_of(entry, now);
    if (entry.path.starts_with(receipts)) {
      if (age > retention) {
        ++sweep.removed_receipts;
        selected.push_back(std::move(entry.path));
      } else {
        sweep.kept_receipts.push_back(std::move(entry.path));
      }
    } else if (!referenced.contains(entry.path) && age > grace) {
      ++sweep.removed_files;
      selected.push_back(std::move(entry.path));
    }
  }
  auto deleted = co_await delete_listed_objects(engine, dataset, lease, selected);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return sweep;
}

std::string append_upload_of(std::string_view below_appends) {
  const auto slash = below_appends.find('/');
  if (slash != std::string_view::npos) return std::string(below_appends.substr(0, slash));
  if (below_appends.ends_with(kLeaseSuffix)) below_appends.remove_suffix(kLeaseSuffix.size());
  return std::string(below_appends);
}

namespace {

// An append stopped after its publication and before its import record leaves the published
// result in its upload's state alone: the next request with the id reads it there and answers
// with it. The record is written from it before the upload may go, so that the id repeated after
// the clean-up answers too rather than appending the rows again. A state that does not read, or
// that holds no result the pins confirm, is no answer to keep.
asio::awaitable<std::expected<void, EngineError>> keep_published_answer(Engine& engine, std::uint64_t tenant,
                                                                        std::uint64_t dataset,
                                                                        const std::string& import_id) {
  auto state = co_await read_append_scratch(engine, tenant, dataset, import_id);
  if (!state || !*state || !(*state)->published) co_return std::expected<void, EngineError>{};
  const core::AppendResult& published = *(*state)->published;
  auto confirmed =
      co_await append_already_published(engine, tenant, dataset, import_id, published.import.manifest_version);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) co_return std::expected<void, EngineError>{};
  co_return co_await store_result_record(engine, tenant, published);
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_abandoned_appends(Engine& engine,
                                                                                   std::uint64_t tenant,
                                                                                   std::uint64_t dataset,
                                                                                   const store::Lease& lease) {
  const std::string prefix = dataset_appends_path(tenant, dataset) + "/";
  const nanoseconds retention = engine.settings().receipt_retention;
  const auto now = engine.clock().wall_now();
  auto listed = co_await list_under(engine, prefix);
  if (!listed) co_return std::unexpected(std::move(listed.error()));

  struct Upload {
    std::vector<std::string> paths;
    bool recent = false;
    std::optional<std::string> lease;  ///< the upload's lease document, when listed
  };
  std::map<std::string, Upload> uploads;
  for (store::ObjectEntry& entry : *listed) {
    const std::string_view rest = std::string_view(entry.path).substr(prefix.size());
    Upload& upload = uploads[append_upload_of(rest)];
    upload.recent = upload.recent || age_of(entry, now) <= retention;
    if (rest.find('/') == std::string_view::npos && rest.ends_with(kLeaseSuffix)) {
      upload.lease = std::move(entry.path);
    } else {
      upload.paths.push_back(std::move(entry.path));
    }
  }

  const core::UtcDateTime stamp = utc_now(engine);
  std::vector<std::string> selected;
  for (auto& [name, upload] : uploads) {
    if (upload.recent) continue;
    if (upload.lease) {
      auto lapsed = co_await upload_lease_lapsed(engine, *upload.lease, stamp);
      if (!lapsed) co_return std::unexpected(std::move(lapsed.error()));
      if (!*lapsed) continue;
    }
    if (auto kept = co_await keep_published_answer(engine, tenant, dataset, name); !kept)
      co_return std::unexpected(std::move(kept.error()));
    selected.insert(selected.end(), std::make_move_iterator(upload.paths.begin()),
                    std::make_move_iterator(upload.paths.end()));
    // Last, so that an upload whose deletion stopped half-way is still known by its lease.
    if (upload.lease) selected.push_back(std::move(*upload.lease));
  }
  auto deleted = co_await delete_listed_objects(engine, dataset, lease, selected);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return static_cast<std::uint64_t>(selected.size());
}

}  // namespace tabrix::engine
