#pragma once
// The download index: one small document per delivery file token, stored in the area that all
// workspaces share, which tells a download link whose token is all it carries where the file's
// saved version stands. The index is only a pointer: the saved version's delivery stays the
// authority, so an index that outlives its saved version, or whose file now carries another token,
// opens nothing.
//
// JSON form, compact, every member always written and required, in this order:
// {"tenantId":7,"savedVersionId":12,"copyId":3,"format":"pdf"}. Unknown keys are skipped, a key
// given twice is refused, and the array of the four values in this order is read too. The document
// holds no copy of its token: its path is its key.
//
// This system reads and deletes index documents; whatever produces deliveries writes them, one per
// issued token, and never changes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

struct DownloadIndex {
  std::uint64_t tenant_id = 0;         ///< the workspace whose store holds the saved version
  std::uint64_t saved_version_id = 0;  ///< the saved version whose delivery holds the file
  std::uint32_t copy_id = 0;           ///< the copy's key in the delivery's `copies`
  std::string format;                  ///< the file's key in the copy's `files`: "pdf" or "xlsx"
  friend bool operator==(const DownloadIndex&, const DownloadIndex&) = default;
};

const json::RecordForm& json_form(std::type_identity<DownloadIndex>);

/// The length of a download token.
inline constexpr std::size_t kDownloadTokenChars = 43;

/// Whether `token` has the form of a download token: 43 characters of A-Z, a-z, 0-9, "-" and "_".
/// Only such a token is ever looked up, so no token can name a path outside the index's folder.
[[nodiscard]] bool is_download_token(std::string_view token) noexcept;

/// "directory/downloads/{token}.json", the index document of `token`; nothing for a text that is
/// not a download token (a stored token of another form names no index, and no other document).
[[nodiscard]] std::optional<std::string> download_index_path(std::string_view token);

}  // namespace tabrix::core
