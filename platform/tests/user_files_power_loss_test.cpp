// The user's own files that the platform writes, the credential file and the autostart entry, cut at
// every file operation of a run of changes and restarted after a power loss or a kill: each reads
// as it was after the acknowledged changes (or the one in flight too), whole, in folders that the
// first change made.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/autostart_entry.hpp"
#include "platform/credential_store.hpp"
#include "tabrix-testing/step_crash_check.hpp"

namespace qvr::platform::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCredentialEntries = 5;

std::string entry_name(std::size_t n) { return "connection:c" + std::to_string(n); }

// A new folder below a new folder: its first write makes both.
fs::path credential_folder(const fs::path& root) { return root / "home" / "data"; }

// Writes most steps (an entry's new secret) and removes an entry every fourth.
StepWriter credential_writer(std::shared_ptr<FileSystem> files, const fs::path& root) {
  return [store = make_file_credential_store(credential_folder(root), std::move(files))](std::size_t step) {
    if (step % 4 == 3) return store->remove("Quorvia Desktop", entry_name((step + 2) % kCredentialEntries)).has_value();
    const SecretBytes secret("secret " + std::to_string(step));
    return store->write("Quorvia Desktop", entry_name(step % kCredentialEntries), secret).has_value();
  };
}

std::string credential_reading(const fs::path& root) {
  const auto store = make_file_credential_store(credential_folder(root));
  // Removing what is not there reads the whole file and writes nothing: an unreadable file fails.
  if (!store->remove("probe", "none")) return "unreadable";
  std::string text;
  for (std::size_t n = 0; n < kCredentialEntries; ++n) {
    const auto secret = store->read("Quorvia Desktop", entry_name(n));
    text += entry_name(n) + "=" + (secret ? std::string(secret->view()) : "-") + ";";
  }
  return text;
}

fs::path config_folder(const fs::path& root) { return root / "config"; }

std::string executable_of(std::size_t step) { return "/opt/quorvia " + std::to_string(step) + "/bin/quorvia-desktop"; }

// Registers at even steps, each time another program, and unregisters at odd ones.
StepWriter autostart_writer(std::shared_ptr<FileSystem> files, const fs::path& root) {
  return [files = std::move(files), config = config_folder(root)](std::size_t step) {
    if (step % 2 == 1) return unregister_autostart(config, files.get()).has_value();
    return register_autostart(config, executable_of(step), files.get()).has_value();
  };
}

std::string autostart_reading(const fs::path& root) {
  std::ifstream in(autostart_entry_path(config_folder(root)), std::ios::binary);
  if (!in) return "absent";
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto program = desktop_entry_program(text);
  return program ? "runs " + *program : "unreadable: " + text;
}

const StepPath kUserFilePaths[] = {
    {"credential-file", 16, nullptr, credential_writer, credential_reading, nullptr},
    {"autostart-entry", 24, nullptr, autostart_writer, autostart_reading, nullptr},
};

TEST(DurabilityUserFiles, EveryCutLeavesTheAcknowledgedChangesWhole) {
  expect_every_cut_sound(kUserFilePaths);
}

}  // namespace
}  // namespace qvr::platform::test
