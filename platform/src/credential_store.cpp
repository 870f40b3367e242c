/*
 * Chooses where secrets are kept and supplies a store that holds them in memory only. The
 * QVR_CREDENTIAL_STORE variable decides: "file" selects the file store and returns a notice to go
 * with it, and anything else, or no setting, selects the Secret Service without a notice. The
 * memory store is not among these choices and has its own factory.
 */
#include "platform/credential_store.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace qvr::platform {

CredentialStore::~CredentialStore() = default;

namespace {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<SecretBytes> read(std::string_view service, std::string_view entry) const override {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Key(service, entry));
    if (found == entries_.end()) return std::nullopt;
    // The caller gets a copy of its own, so a later write or remove cannot change it.
    return found->second.clone();
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                         const SecretBytes& secret) override {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(Key(service, entry), secret.clone());
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mutex_);
    // Removing an entry that is not there also succeeds.
    entries_.erase(Key(service, entry));
    return {};
  }

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, SecretBytes, std::less<>> entries_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryCredentialStore>(); }

ChosenCredentialStore choose_credential_store(const std::filesystem::path& folder,
                                              std::optional<std::string_view> setting,
                                              std::shared_ptr<FileSystem> file_system) {
  // The match is exact: "File" or an empty value does not select the file store.
  if (setting == "file") {
    return {make_file_credential_store(folder, std::move(file_system)),
            fmt::format("QVR_CREDENTIAL_STORE=file: secrets are kept in the file {}, readable by anyone who can read "
                        "this account's files, not in the Secret Service",
                        credential_file_path(folder).string())};
  }
  return {make_secret_service_store(), std::nullopt};
}

ChosenCredentialStore choose_credential_store(const std::filesystem::path& folder,
                                              std::shared_ptr<FileSystem> file_system) {
  const char* setting = std::getenv("QVR_CREDENTIAL_STORE");
  // A null pointer must not become a string_view, so an unset variable is passed on as no setting.
  return choose_credential_store(folder, setting != nullptr ? std::optional<std::string_view>(setting) : std::nullopt,
                                 std::move(file_system));
}

}  // namespace qvr::platform
