#pragma once
// The per-user store of secrets: connection passwords and keys, each an entry addressed by a
// service name and an entry name. Three stores keep the same contract:
//
// - the Secret Service (libsecret), the default: one item per entry with the attributes `service`
//   and `account` (the entry name) and no schema name among them, so an entry made by another
//   program with the same two attributes (`secret-tool store service … account …`) is found,
//   overwritten and deleted like one of ours. The session bus is glib's one connection of the
//   process, to the bus DBUS_SESSION_BUS_ADDRESS names when it is first reached: set it before.
//   A bus that goes away fails every later call (it never ends the program; glib keeps the
//   closed connection as the session bus until the program ends). Without a reachable Secret
//   Service a write fails with its text and a read finds nothing: there is no fallback to a file.
// - the file store, only by explicit choice: one JSON document "credentials.json" in a folder the
//   caller names, mode 0600 in a folder of mode 0700, replaced whole at every change and on disk
//   (the folder's entries synced, a new folder's entry in its parent too) before the change
//   returns. Anyone who can read the file as this user reads the secrets; it exists for machines
//   without a Secret Service. Its writes go through the `FileSystem` it is given.
// - the memory store, for tests.
//
// Secrets come and go as `SecretBytes`. Nothing a store returns as an error, and nothing it could
// log, carries a secret; the stores log nothing.
//
// Every store is safe to use from several threads at once. The calls block (a bus round trip, a
// file write and flush): call them from a thread that may block.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_bytes.hpp"

namespace qvr::platform {

class FileSystem;

class CredentialStore {
 public:
  virtual ~CredentialStore();

  /// The entry's secret, or nothing: no such entry, the store not reachable or not readable, or
  /// a stored secret that is not text. These are not told apart; the caller decides what a
  /// missing secret means.
  [[nodiscard]] virtual std::optional<SecretBytes> read(std::string_view service, std::string_view entry) const = 0;
  /// Stores `secret` in the entry, replacing what it held; the store's own text when it cannot.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                                               const SecretBytes& secret) = 0;
  /// Removes the entry; an entry that does not exist is no failure. The store's own text when it
  /// cannot reach its data.
  [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view service, std::string_view entry) = 0;
};

/// The store of the Secret Service on the session bus.
[[nodiscard]] std::shared_ptr<CredentialStore> make_secret_service_store();

/// Ends, for good, every wait of this process's Secret Service stores: a call waiting for the
/// service, or for a person to answer its prompt (a new keyring's password, an unlock), returns at
/// once as failed, the prompt dismissed; every later call fails without asking the service. For a
/// program that is ending, whose end a prompt nobody answers would otherwise hold. Any thread.
void end_secret_service_waits();

/// The file store in `folder` (made with mode 0700 at the first write when missing), writing through
/// `file_system` (null: the machine's own).
[[nodiscard]] std::shared_ptr<CredentialStore> make_file_credential_store(
    const std::filesystem::path& folder, std::shared_ptr<FileSystem> file_system = nullptr);

/// Where the file store keeps its secrets in `folder`.
[[nodiscard]] std::filesystem::path credential_file_path(const std::filesystem::path& folder);

/// A store that keeps its entries in memory, for tests.
[[nodiscard]] std::shared_ptr<CredentialStore> make_memory_credential_store();

/// The store a program uses, and the one warning to log at its start when it is the file store.
struct ChosenCredentialStore {
  std::shared_ptr<CredentialStore> store;
  /// Names the file that holds the secrets; none for the Secret Service.
  std::optional<std::string> warning;
};

/// The file store in `folder` over `file_system` when `setting` (the value of QVR_CREDENTIAL_STORE)
/// is "file", else the Secret Service.
[[nodiscard]] ChosenCredentialStore choose_credential_store(const std::filesystem::path& folder,
                                                            std::optional<std::string_view> setting,
                                                            std::shared_ptr<FileSystem> file_system = nullptr);

/// `choose_credential_store` with QVR_CREDENTIAL_STORE from the environment.
[[nodiscard]] ChosenCredentialStore choose_credential_store(const std::filesystem::path& folder,
                                                            std::shared_ptr<FileSystem> file_system = nullptr);

}  // namespace qvr::platform
