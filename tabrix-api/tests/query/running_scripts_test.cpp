// The in-process running-script registry: one script a tab, keys per tenant, cancels reaching the
// flag that registration handed out, and removals that take only their own entry.
#include "query/running_scripts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tabrix::api {
namespace {

// Each test drives its own registry. Registering gives either nothing, when the tab is taken, or a
// shared atomic flag that starts false. A cancel sets that flag, and the caller hands the same
// flag back to unregister, so the flag is both the script's stop signal and the proof of who owns
// the entry.
TEST(RunningScripts, OneScriptATabUntilItUnregisters) {
  RunningScripts scripts;
  auto first = scripts.register_running_script(42, "s1");
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->load());
  EXPECT_FALSE(scripts.register_running_script(42, "s1")) << "a second script in a busy tab";
  EXPECT_TRUE(scripts.register_running_script(43, "s1")) << "the same session id of another tenant is another tab";
  EXPECT_TRUE(scripts.register_running_script(42, "S1")) << "session ids are keys as sent";

  scripts.unregister_running_script(42, "s1", *first);
  auto second = scripts.register_running_script(42, "s1");
  ASSERT_TRUE(second);
  // These are pointers compared by address. `first` still holds the old flag, so its address
  // cannot have been reused and a difference means a new object.
  EXPECT_NE(*second, *first);
}

TEST(RunningScripts, ACancelSetsTheRegisteredFlagAndOnlyThatOne) {
  RunningScripts scripts;
  EXPECT_FALSE(scripts.cancel_local_script(42, "s1")) << "no script here";
  auto flag = scripts.register_running_script(42, "s1");
  auto other = scripts.register_running_script(42, "s2");
  EXPECT_TRUE(scripts.cancel_local_script(42, "s1"));
  EXPECT_TRUE((*flag)->load());
  EXPECT_FALSE((*other)->load());
  EXPECT_FALSE(scripts.register_running_script(42, "s1")) << "a cancelled script holds its tab until it ends";
}

TEST(RunningScripts, AStaleRemovalLeavesTheNewerEntry) {
  RunningScripts scripts;
  auto old_flag = scripts.register_running_script(42, "s1");
  scripts.unregister_running_script(42, "s1", *old_flag);
  auto new_flag = scripts.register_running_script(42, "s1");
  // An equal value is not the same flag: only the registration's own object removes its entry.
  scripts.unregister_running_script(42, "s1", std::make_shared<std::atomic<bool>>(false));
  scripts.unregister_running_script(42, "s1", *old_flag);
  // The refusal shows that neither removal above took the entry; the cancel below then has to
  // reach the new flag, not the old one.
  EXPECT_FALSE(scripts.register_running_script(42, "s1"));
  EXPECT_TRUE(scripts.cancel_local_script(42, "s1"));
  EXPECT_TRUE((*new_flag)->load());
  EXPECT_FALSE((*old_flag)->load());
}

TEST(RunningScripts, OfScriptsRegisteredAtOnceInOneTabExactlyOneGetsIn) {
  RunningScripts scripts;
  std::atomic<int> admitted{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (scripts.register_running_script(7, "tab")) ++admitted;
    });
  // Destroying a jthread joins it, so all eight attempts have ended before the count is read.
  threads.clear();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace tabrix::api
