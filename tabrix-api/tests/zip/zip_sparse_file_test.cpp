// A streamed entry of 4 GiB + 1 bytes, written by the ZIP writer into a sparse file, passes
// Python's zipfile `testzip()` and `unzip -t`. The zeros become holes: the file sink seeks over a
// chunk of zeros instead of writing it, as the file system keeps holes only where nothing was
// written. Slow (both readers read the whole 4 GiB), so it runs under the "slow" label only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "zip/zip_stream_writer.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::zip_sparse_test {
namespace {

namespace asio = boost::asio;

/// A file written at `offset`, with chunks of zeros left as holes.
struct SparseZipFile {
  int fd = -1;
  std::uint64_t offset = 0;
  bool failed = false;
  ~SparseZipFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool sparse_all_zero(const std::string& chunk) {
  static const std::string zeros(1u << 20, '\0');
  for (std::size_t at = 0; at < chunk.size(); at += zeros.size()) {
    const std::size_t n = std::min(zeros.size(), chunk.size() - at);
    if (std::memcmp(chunk.data() + at, zeros.data(), n) != 0) return false;
  }
  return true;
}

asio::awaitable<bool> sparse_put(std::shared_ptr<SparseZipFile> file, std::string chunk) {
  if (!sparse_all_zero(chunk)) {
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::pwrite(file->fd, chunk.data() + done, chunk.size() - done,
                                 static_cast<off_t>(file->offset + done));
      if (n <= 0) {
        file->failed = true;
        co_return false;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  file->offset += chunk.size();
  co_return true;
}

TEST(SlowZipStreamWriter, AStreamedEntryOf4GiBPlusOneInASparseFilePassesZipfileAndUnzip) {
  if (!core::test::has_program("python3") || !core::test::has_program("unzip"))
    GTEST_SKIP() << "python3 or unzip is missing";
  core::test::TempFolder folder;
  const std::filesystem::path path = folder.path() / "big.zip";
  auto file = std::make_shared<SparseZipFile>();
  file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file->fd, 0);

  constexpr std::uint64_t kSize = (std::uint64_t{1} << 32) + 1;
  asio::io_context io;
  ZipStreamWriter writer([file](std::string chunk) { return sparse_put(file, std::move(chunk)); },
                         std::chrono::system_clock::now());
  auto write_all = [&]() -> asio::awaitable<ZipStreamWriter::Done> {
    ZipStreamWriter::Done step = co_await writer.add_file("before.txt", "one whole file before");
    if (step) step = co_await writer.start_entry("zeros/big.bin");
    const std::string piece(8u << 20, '\0');
    for (std::uint64_t left = kSize; step && left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      step = co_await writer.write(std::string_view(piece).substr(0, n));
      left -= n;
    }
    if (step) step = co_await writer.add_file("after.txt", "and one after");
    if (step) step = co_await writer.finish();
    co_return step;
  };
  const auto done = store::test::run_on(io, write_all());
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_FALSE(file->failed);
  // The archive may end in a hole's worth of skipped zeros only if nothing followed them, which
  // the central directory always does; the length is set all the same.
  ASSERT_EQ(::ftruncate(file->fd, static_cast<off_t>(file->offset)), 0);
  struct stat shown {};
  ASSERT_EQ(::fstat(file->fd, &shown), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(shown.st_size), writer.total());
  EXPECT_LT(static_cast<std::uint64_t>(shown.st_blocks) * 512, std::uint64_t{64} << 20) << "the zeros are holes";

  const auto python = core::test::run_program(
      "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(z.testzip(), [(i.filename, i.file_size, i.flag_bits & 8) for i in z.infolist()]); "
      "print(z.read('before.txt').decode(), '|', z.read('after.txt').decode())\" '" +
      path.string() + "'");
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ(*python,
            "None [('before.txt', 21, 0), ('zeros/big.bin', 4294967297, 8), ('after.txt', 13, 0)]\n"
            "one whole file before | and one after\n");
  const auto tested = core::test::run_program("unzip -t '" + path.string() + "'");
  ASSERT_TRUE(tested.has_value());
  const std::size_t big_at = tested->find("testing: zeros/big.bin ");
  ASSERT_NE(big_at, std::string::npos) << *tested;
  const std::string big_line = tested->substr(big_at, tested->find('\n', big_at) - big_at);
  EXPECT_TRUE(big_line.ends_with(" OK")) << big_line;
  EXPECT_NE(tested->find("No errors detected in compressed data"), std::string::npos) << *tested;
}

}  // namespace
}  // namespace tabrix::api::zip_sparse_test
