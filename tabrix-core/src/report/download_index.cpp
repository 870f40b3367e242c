/*
 * Gives the JSON form of a download's index entry and derives the path of that entry from its
 * token. The path is built only after the token has passed the form check.
 */
#include "tabrix-core/report/download_index.hpp"

#include <fmt/format.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr json::FieldForm kDownloadIndexFields[] = {
    field<&DownloadIndex::tenant_id>("tenantId"),
    field<&DownloadIndex::saved_version_id>("savedVersionId"),
    field<&DownloadIndex::copy_id>("copyId"),
    field<&DownloadIndex::format>("format"),
};
constexpr json::RecordForm kDownloadIndex{"struct DownloadIndex", kDownloadIndexFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<DownloadIndex>) { return kDownloadIndex; }

bool is_download_token(std::string_view token) noexcept { return is_url_safe_token(token, kDownloadTokenChars); }

// The token becomes a file name within the path, so one of the wrong length or with other
// characters yields nullopt and never reaches the formatting.
std::optional<std::string> download_index_path(std::string_view token) {
  if (!is_download_token(token)) return std::nullopt;
  return fmt::format("directory/downloads/{}.json", token);
}

}  // namespace tabrix::core
