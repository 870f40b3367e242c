// What the readers of the program's own files find at a name: a regular file is read, anything
// else is refused at once, and a file past its bound is refused by its size before a byte of it
// is read. A read that waited would stop the test program at its alarm rather than hang it.
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tabrix-testing/heap_count.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

namespace fs = std::filesystem;
using tabrix::core::test::TempFolder;

// A reader that waits for a writer is a failure, not a hang: the alarm ends the program.
struct Deadline {
  Deadline() { ::alarm(20); }
  ~Deadline() { ::alarm(0); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

void bind_socket(const fs::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(at.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, at.c_str(), at.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(RegularFile, AnythingButARegularFileIsRefusedAtOnce) {
  TempFolder folder;
  const struct {
    const char* label;
    std::function<void(const fs::path&)> make;
    int flags;
    int error;  ///< 0: read as "kept"
    const char* text;
  } cases[] = {
      {"a regular file", [](const fs::path& at) { std::ofstream(at) << "kept"; }, 0, 0, nullptr},
      {"a symbolic link to one", [&](const fs::path& at) { std::ofstream(folder.path() / "target") << "kept"; fs::create_symlink(folder.path() / "target", at); }, 0, 0, nullptr},
      {"nothing", [](const fs::path&) {}, 0, ENOENT, "No such file or directory"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, 0, EISDIR, "Is a directory"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 0, kNotRegularFile,
       "not a regular file"},
      {"a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, 0, kNotRegularFile,
       "not a regular file"},
      {"a socket", bind_socket, 0, ENXIO, "No such device or address"},
      {"a link to a FIFO, not followed",
       [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink(folder.path() / "pipe", at);
       },
       O_NOFOLLOW, ELOOP, "Too many levels of symbolic links"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder.path());
    fs::create_directories(folder.path());
    const fs::path at = folder.path() / ("owned-" + std::to_string(++round) + ".json");
    c.make(at);
    const Deadline deadline;
    auto read = read_regular_file(*real_file_system(), at, 1024, c.flags);
    if (c.error == 0) {
      ASSERT_TRUE(read) << regular_file_error_text(read.error());
      EXPECT_EQ(*read, "kept");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(regular_file_error_text(read.error()), c.text);
  }
}

TEST(RegularFile, AFilePastItsBoundIsRefusedBeforeItIsRead) {
  TempFolder folder;
  const fs::path sparse = folder.path() / "sparse";
  std::ofstream(sparse) << "x";
  ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{64} << 30), 0);
  const fs::path four = folder.write("four", "four");
  const struct {
    const char* label;
    fs::path path;
    std::size_t limit;
    int error;
  } cases[] = {
      {"a sparse file of 64 GiB", sparse, std::size_t{1} << 20, EFBIG},
      {"one byte past the bound", four, 3, EFBIG},
      {"at the bound", four, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "before ";
    int err = 0;
    std::int64_t peak = 0;
    {
      const tabrix::core::test::HeapWatch heap;
      err = append_regular_file(*real_file_system(), c.path, c.limit, out);
      peak = heap.peak();
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(out, c.error == 0 ? "before four" : "before ") << "a refused file leaves what was there";
    EXPECT_LT(peak, 64 * 1024) << "nothing of a refused file is held";
  }
}

}  // namespace
}  // namespace qvr::platform
