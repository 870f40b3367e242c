/*
 * Opens and reads files only if they are regular ones, reporting failures as error numbers.
 * open_regular_file checks the kind and passes the open descriptor to its caller, who must close
 * it; append_regular_file reads through it up to a limit and closes it on every return after the
 * open.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <system_error>

namespace qvr::platform {

std::expected<OpenedFile, int> open_regular_file(FileSystem& file_system, const std::filesystem::path& path,
                                                 int flags) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its kind could be
  // checked.
  auto fd = file_system.open(path, O_RDONLY | O_NONBLOCK | flags);
  if (!fd) return std::unexpected(fd.error());
  // Asked of the descriptor, not the path, so the answer is about the very file that was opened.
  auto status = file_system.status(*fd);
  int refused = 0;
  if (!status) {
    refused = status.error();
  } else if (status->kind == FileKind::folder) {
    refused = EISDIR;
  } else if (status->kind != FileKind::regular) {
    refused = kNotRegularFile;
  }
  if (refused != 0) {
    (void)file_system.close(*fd);
    return std::unexpected(refused);
  }
  // Only the open needed it; reads of a regular file never wait on a writer anyway.
  const int mode = ::fcntl(*fd, F_GETFL);
  if (mode >= 0) (void)::fcntl(*fd, F_SETFL, mode & ~O_NONBLOCK);
  return OpenedFile{*fd, *status};
}

int append_regular_file(FileSystem& file_system, const std::filesystem::path& path, std::size_t limit,
                        std::string& out, int flags) {
  auto opened = open_regular_file(file_system, path, flags);
  if (!opened) return opened.error();
  const std::size_t start = out.size();
  // On failure the caller's string gets its old length back, with no partial content.
  const auto give_up = [&](int err) {
    out.resize(start);
    (void)file_system.close(opened->fd);
    return err;
  };
  if (opened->status.size > limit) return give_up(EFBIG);
  const auto expected = static_cast<std::size_t>(opened->status.size);
  // One byte past the size the file reported, to see its end in the same read; a file that grew
  // meanwhile goes on in steps of the same room.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  // With a limit of 10 and a reported size of 4, cap is 11 and room is 5: one read brings 4 bytes,
  // the next brings 0 and ends the loop.
  std::size_t room = std::min(expected + 1, cap);
  std::size_t got = 0;
  for (;;) {
    // The room at least doubles, growing by no less than 65536: a file reported as empty starts
    // with 1 byte, then gets 65537.
    if (got == room) room = std::min(cap, room + std::max<std::size_t>(room, 1 << 16));
    if (out.size() < start + room) out.resize(start + room);
    auto n = file_system.read_at(opened->fd, got, std::span<char>(out.data() + start + got, room - got));
    if (!n) return give_up(n.error());
    if (*n == 0) break;
    got += *n;
    // The cap lets in one byte over the limit, which is enough to tell a file too large from one
    // that just fits.
    if (got > limit) return give_up(EFBIG);
  }
  out.resize(start + got);
  (void)file_system.close(opened->fd);
  return 0;
}

std::expected<std::string, int> read_regular_file(FileSystem& file_system, const std::filesystem::path& path,
                                                  std::size_t limit, int flags) {
  std::string bytes;
  if (const int err = append_regular_file(file_system, path, limit, bytes, flags)) return std::unexpected(err);
  return bytes;
}

std::string regular_file_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return std::error_code(err, std::system_category()).message();
}

}  // namespace qvr::platform
