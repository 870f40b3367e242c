// The instance lock: one holder at a time, in this process as across processes, released with its
// holder; the file is created, never truncated, and its content left to the holder, who reads what
// the last holder wrote there.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <csignal>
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

TEST(InstanceLock, TheHolderReadsWhatTheLastHolderWroteAndReplacesIt) {
  TempFolder folder;
  const auto file = folder.write("instance.lock", "left by a longer line\n");
  {
    auto lock = InstanceLock::acquire(file);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->read_content(), "left by a longer line\n");
    ASSERT_TRUE(lock->write_content("mine\n"));
    EXPECT_EQ(lock->read_content(), "mine\n") << "the longer text before it is gone";
    ASSERT_TRUE(lock->write_content(std::string(InstanceLock::kMaxContent + 1, 'x')));
    EXPECT_EQ(lock->read_content(), std::string(InstanceLock::kMaxContent, 'x'));
  }

  // A holder that was killed leaves its content to the next one.
  tabrix::core::test::ChildProcess killed([&] {
    auto held = InstanceLock::acquire(file);
    if (!held || !held->write_content("killed\n")) return 1;
    ::kill(::getpid(), SIGKILL);
    return 1;
  });
  ASSERT_EQ(killed.wait(), -SIGKILL);
  auto next = InstanceLock::acquire(file);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->read_content(), "killed\n");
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
