#pragma once
// Reading the files the program keeps (settings, sealed sessions, credentials, markers, records,
// stored documents), which are regular files whenever the program wrote them. Anything else found
// at such a name, put there by hand or by another program, is refused at once: a FIFO would hold
// a plain open(2) until some writer came, and a device could be read for ever.
//
// The open carries O_NONBLOCK, so that even a FIFO's open returns at once, and the check is made
// on the file opened (fstat(2) of the descriptor), not on the name, so that nothing renamed over
// the name between a look and the open slips past. The descriptor is handed out in blocking mode.
//
// Every call goes through the `FileSystem` given. Blocking (file reads); safe from any thread.

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_system.hpp"

namespace qvr::platform {

/// The errno of a name that holds something other than a regular file or a folder (a FIFO, a
/// device, a socket); a folder gives EISDIR.
inline constexpr int kNotRegularFile = EINVAL;

/// A regular file opened for reading, and what fstat(2) said of it.
struct OpenedFile {
  int fd = -1;  ///< owned by the caller, who hands it to the file system's `close`
  FileStatus status;
};

/// Opens `path` read-only (`flags` added, O_NOFOLLOW say) when it is a regular file: the errno of
/// the open or the fstat, EISDIR for a folder, `kNotRegularFile` for anything else.
[[nodiscard]] std::expected<OpenedFile, int> open_regular_file(FileSystem& file_system,
                                                               const std::filesystem::path& path, int flags = 0);

/// Appends the bytes of the regular file `path` to `out`: 0, or an errno with `out` as it was.
/// EFBIG once the file holds more than `limit` bytes: known from its size before a byte is read, or
/// once more bytes came (a file that grew meanwhile). `out` grows to the file's size once, so a
/// large file costs one allocation at most. Other errors as `open_regular_file` or the read gives.
[[nodiscard]] int append_regular_file(FileSystem& file_system, const std::filesystem::path& path, std::size_t limit,
                                      std::string& out, int flags = 0);

/// The bytes of the regular file `path` (`append_regular_file` into an empty text).
[[nodiscard]] std::expected<std::string, int> read_regular_file(FileSystem& file_system,
                                                                const std::filesystem::path& path,
                                                                std::size_t limit, int flags = 0);

/// The words for an errno of these readers: "not a regular file" for `kNotRegularFile`, the
/// system's text for any other.
[[nodiscard]] std::string regular_file_error_text(int err);

}  // namespace qvr::platform
