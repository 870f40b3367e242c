/*
 * Keeps recovery copies of documents in a folder under the state's data folder, each as two files
 * named after its id: the document's bytes and a small JSON record with its path and time. Saving,
 * reading and discarding check the id before building a file name from it. A save writes the bytes
 * first and the record last, so a new record does not appear before the copy it describes. Files
 * are replaced through a temporary neighbour, which a discard removes as well.
 */
#include "qvr-desktop-core/desktop/recovery_copies.hpp"

#include <algorithm>
#include <cstdint>

#include "desktop/small_files.hpp"
#include "desktop/state_time.hpp"
#include "platform/atomic_replace.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/library_list.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = tabrix::core::json;
using json::field;

// The path may be empty: recovery_save leaves it so when the request carries no document path
// header.
constexpr json::FieldForm kRecoveryFields[] = {
    field<&Recovery::id>("id"),
    field<&Recovery::path>("path").defaulted(),
    field<&Recovery::saved_at>("savedAt"),
};
constexpr json::RecordForm kRecovery{"struct Recovery", kRecoveryFields};

using qvr::connect::CmdError;

bool is_recovery_id_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::expected<void, CmdError> check_recovery_id(std::string_view id) {
  if (is_recovery_id(id)) return {};
  return std::unexpected(bad_request("bad recovery id"));
}

fs::path recovery_copy_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".qvrr"); }
fs::path recovery_record_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }
// Neither ends in ".json", so a temporary record is never listed as one.
fs::path recovery_temp_path(const fs::path& file) { return fs::path(file.native() + ".tmp"); }

// Replaces the target through a temporary file beside it, named as the target plus ".tmp".
// recovery_discard derives the same name to remove leftovers, so both must keep using
// recovery_temp_path.
std::expected<void, CmdError> replace_recovery_file(platform::FileSystem& files, const fs::path& target,
                                                    std::string_view bytes) {
  platform::AtomicReplaceOptions options;
  options.file_system = &files;
  auto replaced = platform::atomic_replace(target, recovery_temp_path(target), bytes, options);
  if (!replaced) return std::unexpected(command_error_io(replaced.error().error));
  return {};
}

}  // namespace

// An id has 1 to kMaxRecoveryIdLength bytes, all ASCII letters, digits or "-". Dots and path
// separators are excluded, so an id joined to the recovery folder names a file directly inside it
// and cannot lead to another folder.
bool is_recovery_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= kMaxRecoveryIdLength && std::ranges::all_of(id, is_recovery_id_byte);
}

fs::path recovery_folder(const DesktopState& state) { return state.data_folder() / kRecoveryFolderName; }

// Headers, body and id are all checked before the disk is touched, so a refused request leaves no
// folder or file behind. Saving again under the same id replaces the earlier copy and record.
std::expected<void, CmdError> recovery_save(const DesktopState& state, CommandRequest request) {
  auto id = required_header(request, kRecoveryIdHeader);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::optional<std::string_view> encoded_path = text_header(request, kDocumentPathHeader);
  Recovery record{std::string(*id), encoded_path ? decoded_path(*encoded_path) : std::string(), {}};
  auto bytes = take_raw_body(request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = check_recovery_id(record.id); !checked) return checked;

  const fs::path folder = recovery_folder(state);
  platform::FileSystem& files = state.file_system();
  // Made durable in the data folder too: else a power loss takes the folder and every copy in it.
  fs::path unmade;
  if (int err = platform::make_durable_folders(files, folder, unmade))
    return std::unexpected(command_error_io(std::error_code(err, std::system_category())));
  // A failure here returns before the record is written, so a first save that fails at this point
  // leaves no record without a copy.
  if (auto copied = replace_recovery_file(files, recovery_copy_path(folder, record.id), *bytes); !copied) return copied;
  // Taken once the copy is in place, just before the record that stores it is written.
  record.saved_at = state_wall_now(state);
  return replace_recovery_file(files, recovery_record_path(folder, record.id),
                               tabrix::core::json::write_json_text(record));
}

std::expected<std::string, CmdError> recovery_read(const DesktopState& state, std::string_view id) {
  if (auto checked = check_recovery_id(id); !checked) return std::unexpected(std::move(checked.error()));
  // SIZE_MAX sets no practical size limit, so the copy is returned whole. A file that is absent or
  // cannot be read comes back as an I/O error.
  auto bytes = read_file_bytes(recovery_copy_path(recovery_folder(state), id), SIZE_MAX);
  if (!bytes) return std::unexpected(command_error_io(bytes.error()));
  return std::move(*bytes);
}

std::vector<Recovery> recovery_list(const DesktopState& state) {
  return read_recovery_files(recovery_folder(state));
}

// Apart from a bad id, this reports success whatever the file system answers, so discarding an id
// that has no files is not an error.
std::expected<void, CmdError> recovery_discard(const DesktopState& state, std::string_view id) {
  if (auto checked = check_recovery_id(id); !checked) return checked;
  const fs::path folder = recovery_folder(state);
  platform::FileSystem& files = state.file_system();
  // Each of the two files goes together with its temporary neighbour, which an interrupted save
  // may have left.
  for (const fs::path& file : {recovery_copy_path(folder, id), recovery_record_path(folder, id)}) {
    (void)files.unlink(file);
    (void)files.unlink(recovery_temp_path(file));
  }
  // A discarded copy that a power loss brought back would be offered again after its document
  // was saved.
  (void)files.sync_folder(folder);
  return {};
}

const json::RecordForm& json_form(std::type_identity<Recovery>) { return kRecovery; }

}  // namespace qvr::desktop
