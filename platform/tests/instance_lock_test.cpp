// The instance lock: one holder at a time, in this process as across processes, released with its
// holder; the file is created, never truncated, and its content never touched.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TempFolder;

TEST(InstanceLock, OneHolderAtATimeReleasedWithItsHolder) {
  TempFolder folder;
  const auto file = folder.write("instance.lock", "kept");
  std::optional<InstanceLock> held;
  {
    auto first = InstanceLock::acquire(file);
    ASSERT_TRUE(first);
    held.emplace(std::move(*first));
  }
  auto second = InstanceLock::acquire(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().failure, InstanceLock::Failure::Held);

  // Another process is refused too, and learns it at once.
  tabrix::core::test::ChildProcess child([&] {
    auto attempt = InstanceLock::acquire(file);
    return !attempt && attempt.error().failure == InstanceLock::Failure::Held ? 0 : 1;
  });
  EXPECT_EQ(child.wait(), 0);

  held.reset();
  EXPECT_TRUE(InstanceLock::acquire(file)) << "the holder's end released the lock";
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "kept");
}

TEST(InstanceLock, AMissingFileIsCreatedAndAnUnopenableOneRefused) {
  TempFolder folder;
  EXPECT_TRUE(InstanceLock::acquire(folder.path() / "new.lock"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "new.lock"));
  std::filesystem::create_directory(folder.path() / "folder.lock");
  auto refused = InstanceLock::acquire(folder.path() / "folder.lock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure, InstanceLock::Failure::Open);
  EXPECT_EQ(refused.error().code, std::errc::is_a_directory);
}

}  // namespace
}  // namespace qvr::platform
