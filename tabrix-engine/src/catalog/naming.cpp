#include "tabrix-engine/catalog/naming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {
namespace {

constexpr std::array<std::string_view, 5> kSecretKeyWords = {"pwd", "token", "secret", "password", "accesstoken"};

// The key as secrets are recognised by: ASCII letters lowered, "-" and "_" dropped, so that
// "Access-Token" and "access_token" read alike. Other bytes stay, so a key in another script is
// never taken for one of the words.
std::string secret_key_form(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c != '-' && c != '_') out.push_back(core::ascii_lower(c));
  }
  return out;
}

bool is_secret_key(std::string_view key) {
  const std::string form = secret_key_form(key);
  return std::find(kSecretKeyWords.begin(), kSecretKeyWords.end(), form) != kSecretKeyWords.end();
}

EngineError folder_inside_itself() { return EngineError::invalid("a folder cannot move inside itself"); }

}  // namespace

std::expected<std::string, EngineError> check_name_length(std::string_view name, std::string_view kind) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(EngineError::invalid(fmt::format("a {} needs a name", kind)));
  if (core::char_count(trimmed) > kMaxQueryNameChars) {
    return std::unexpected(
        EngineError::invalid(fmt::format("a {}'s name is at most {} characters", kind, kMaxQueryNameChars)));
  }
  if (trimmed.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(EngineError::invalid(fmt::format("a {}'s name cannot contain [ or ]", kind)));
  }
  return std::string(trimmed);
}

std::expected<void, EngineError> reject_secret_keys(const core::json::Value& document) {
  // What is still to walk, the next on top: a member's key is looked at before its value is walked
  // and before the next member's key, and children go on in reverse so that they come off in
  // document order. That order decides which key a refusal names.
  struct Pending {
    const core::json::Value* value = nullptr;
    const core::json::Member* member = nullptr;  ///< set: check this key, then walk its value
  };
  std::vector<Pending> pending{{&document, nullptr}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.member != nullptr) {
      if (is_secret_key(next.member->name)) {
        return std::unexpected(EngineError::invalid(fmt::format(
            "a connection document never carries '{}'; the keychain keeps secrets", next.member->name.view())));
      }
      pending.push_back({&next.member->value, nullptr});
    } else if (const auto* array = next.value->if_array()) {
      for (auto it = array->end(); it != array->begin();) pending.push_back({&*--it, nullptr});
    } else if (const auto* object = next.value->if_object()) {
      for (auto it = object->end(); it != object->begin();) pending.push_back({nullptr, &*--it});
    }
  }
  return {};
}

std::expected<void, EngineError> check_folder_move(const core::Catalog& catalog, std::optional<std::uint64_t> folder,
                                                   std::optional<std::uint64_t> new_parent) {
  if (!new_parent) return {};
  if (!catalog.folders.contains(*new_parent))
    return std::unexpected(EngineError::not_found(fmt::format("folder {}", *new_parent)));
  if (!folder) return {};
  if (*new_parent == *folder) return std::unexpected(folder_inside_itself());
  const std::vector<std::uint64_t> below = core::folder_descendants(catalog, *folder);
  if (std::find(below.begin(), below.end(), *new_parent) != below.end())
    return std::unexpected(folder_inside_itself());
  return {};
}

std::vector<std::uint64_t> report_dataset_ids(const core::json::Value& definition) {
  std::vector<std::uint64_t> ids;
  const auto* object = definition.if_object();
  const core::json::Value* datasets = object == nullptr ? nullptr : object->find("datasets");
  const auto* entries = datasets == nullptr ? nullptr : datasets->if_array();
  if (entries == nullptr) return ids;
  for (const core::json::Value& entry : *entries) {
    const auto* fields = entry.if_object();
    const core::json::Value* id = fields == nullptr ? nullptr : fields->find("datasetId");
    const std::uint64_t* number = id == nullptr ? nullptr : id->if_unsigned();
    if (number != nullptr && *number != 0) ids.push_back(*number);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void notify_connection_changed(Engine& engine, std::uint64_t tenant, std::string_view connection_id) {
  broadcast_engine_event(engine.events(), core::events::ConnectionChanged{tenant, std::string(connection_id)});
}

}  // namespace tabrix::engine
