/*
 * Keeps objects in an ordered map from path text to bytes, tag and modification time, guarded by
 * one mutex. An operation holds that mutex from its first look at the map to its last change, so a
 * condition checked by a put or copy still holds when the entry is written. Each write takes a
 * fresh tag from a shared counter, and conditional puts and gets compare against it. Listings rely
 * on the map's key order and leave the tags out.
 */
#include "tabrix-store/memory_store.hpp"

#include <set>

#include "platform/clock.hpp"
#include "store_messages.hpp"

namespace tabrix::store {
namespace {

// The objects of `map` under `prefix`: a range of keys, since the key order puts every path under a
// prefix right after "prefix/".
template <typename Map, typename F>
void for_each_under(Map& map, const ObjectPath& prefix, F&& f) {
  if (prefix.empty()) {
    for (auto& [key, entry] : map) f(key, entry);
    return;
  }
  // The slash keeps siblings out: for prefix "a" the scan starts at "a/" and takes "a/b", but not
  // "a.txt", "ab" or an object named "a" itself.
  std::string start = prefix.as_str() + "/";
  for (auto it = map.lower_bound(start); it != map.end() && it->first.starts_with(start); ++it) f(it->first, it->second);
}

}  // namespace

InMemoryStore::InMemoryStore() : InMemoryStore(qvr::platform::real_clock()) {}

InMemoryStore::InMemoryStore(std::shared_ptr<const qvr::platform::Clock> clock) : clock_(std::move(clock)) {}

// The caller holds the mutex. The counter only grows, so deleting an object and creating it again
// with the same bytes still gives a new tag.
std::string InMemoryStore::next_etag_locked() { return std::to_string(++counter_); }

std::expected<PutResult, ObjectStoreError> InMemoryStore::put(const ObjectPath& path, std::string_view bytes,
                                                              const PutMode& mode) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path.as_str());
  if (std::holds_alternative<PutMode::Create>(mode.how) && it != objects_.end())
    return std::unexpected(ObjectStoreError::already_exists(path.as_str(), std::string(kObjectExists)));
  if (const auto* update = std::get_if<PutMode::Update>(&mode.how)) {
    // An update without a tag is refused like one with a stale tag, and so is an update of a
    // missing object; a refusal uses up no tag.
    if (it == objects_.end() || !update->e_tag || *update->e_tag != it->second.e_tag)
      return std::unexpected(ObjectStoreError::precondition(path.as_str(), std::string(kObjectChanged)));
  }
  Entry entry{std::string(bytes), next_etag_locked(), clock_->wall_now()};
  PutResult result{entry.e_tag, std::nullopt};
  objects_.insert_or_assign(path.as_str(), std::move(entry));
  return result;
}

std::expected<void, ObjectStoreError> InMemoryStore::append_lines(const ObjectPath& path, std::string_view lines) {
  if (auto checked = check_appended_lines(display(), lines); !checked || lines.empty()) return checked;
  std::lock_guard lock(mutex_);
  // A missing object starts as an empty entry here. An unfinished last line is cut before the new
  // ones go in: "a\nb" plus "c\n" becomes "a\nc\n".
  Entry& entry = objects_[path.as_str()];
  entry.bytes.resize(whole_lines_size(entry.bytes));
  entry.bytes += lines;
  entry.e_tag = next_etag_locked();
  entry.last_modified = clock_->wall_now();
  return {};
}

std::expected<GetResult, ObjectStoreError> InMemoryStore::get(const ObjectPath& path, const GetOptions& options) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path.as_str());
  if (it == objects_.end()) return std::unexpected(ObjectStoreError::not_found(path.as_str(), "no such object"));
  if (options.if_none_match && *options.if_none_match == it->second.e_tag)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str()));
  const Entry& e = it->second;
  return GetResult{ObjectMeta{path, e.last_modified, e.bytes.size(), e.e_tag, std::nullopt}, e.bytes};
}

std::vector<DeleteResult> InMemoryStore::delete_stream(std::vector<DeleteResult> paths) {
  std::lock_guard lock(mutex_);
  for (auto& item : paths) {
    // Items that already carry an error pass through, so each result keeps the position of its
    // input.
    if (!item) continue;
    if (objects_.erase(item->as_str()) == 0)
      item = std::unexpected(ObjectStoreError::not_found(item->as_str(), "no such object"));
  }
  return paths;
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> InMemoryStore::list(const ObjectPath& prefix) {
  std::lock_guard lock(mutex_);
  std::vector<ObjectMeta> out;
  for_each_under(objects_, prefix, [&](const std::string& key, const Entry& e) {
    out.push_back(ObjectMeta{*ObjectPath::parse(key), e.last_modified, e.bytes.size(), std::nullopt, std::nullopt});
  });
  return out;
}

std::expected<ListResult, ObjectStoreError> InMemoryStore::list_with_delimiter(const ObjectPath& prefix) {
  std::lock_guard lock(mutex_);
  ListResult out;
  std::set<std::string> folders;
  // Position just past "prefix/". With prefix "a" it is 2, so "a/b/c" has its next slash at 3 and
  // yields folder "a/b", while "a/d" has none and is an object.
  const std::size_t skip = prefix.empty() ? 0 : prefix.as_str().size() + 1;
  for_each_under(objects_, prefix, [&](const std::string& key, const Entry& e) {
    std::size_t slash = key.find('/', skip);
    if (slash == std::string::npos)
      out.objects.push_back(ObjectMeta{*ObjectPath::parse(key), e.last_modified, e.bytes.size(), std::nullopt, std::nullopt});
    else
      folders.insert(key.substr(0, slash));
  });
  for (const auto& f : folders) out.common_prefixes.push_back(*ObjectPath::parse(f));
  return out;
}

std::expected<void, ObjectStoreError> InMemoryStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                          CopyMode mode) {
  std::lock_guard lock(mutex_);
  auto src = objects_.find(from.as_str());
  if (src == objects_.end()) return std::unexpected(ObjectStoreError::not_found(from.as_str(), "no such object"));
  if (mode == CopyMode::Create && objects_.contains(to.as_str()))
    return std::unexpected(ObjectStoreError::already_exists(to.as_str(), std::string(kObjectExists)));
  // The copy gets its own tag and time instead of the source's. The bytes are copied out before
  // the target is replaced, so an overwriting copy may name the same path twice.
  Entry entry{src->second.bytes, next_etag_locked(), clock_->wall_now()};
  objects_.insert_or_assign(to.as_str(), std::move(entry));
  return {};
}

std::string InMemoryStore::display() const { return "InMemoryStore"; }

}  // namespace tabrix::store
