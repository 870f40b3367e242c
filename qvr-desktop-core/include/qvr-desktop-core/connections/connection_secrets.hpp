#pragma once
// What the desktop keeps in the per-user credential store (platform/credential_store.hpp): the
// password of each library source connection, once per connection and per account that signed in
// on this computer, and the key that protects the cloud session file. The entry names are fixed:
// entries written by earlier installations must still be found.
//
// Every secret comes and goes as `SecretBytes`, which wipes its bytes when it lets go of them;
// nothing here logs, and no error text carries a secret.
//
// The calls block on the store (a bus round trip, a file write): call them from a thread that may
// block. Safe from several threads at once as far as the store is.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::platform {
class BlockingPool;
}  // namespace qvr::platform

namespace qvr::desktop {

class DesktopState;

/// The service name of every entry the desktop keeps.
inline constexpr std::string_view kCredentialService = "Quorvia Desktop";
/// The entry of the cloud session file's key.
inline constexpr std::string_view kCookieKeyEntry = "cookie-jar-key";
/// The length of that key in bytes.
inline constexpr std::size_t kCookieKeyBytes = 32;

/// "connection:{id}:{account}": the entry of connection `connection_id`'s password for the
/// account number `account` (0 when nobody is signed in). The id is taken as it is.
[[nodiscard]] std::string connection_secret_entry(std::string_view connection_id, std::uint64_t account);

/// The password stored for the connection and account, or nothing: no such entry, a store that
/// cannot be reached, a secret that is not text. The failures are not told apart.
[[nodiscard]] std::optional<platform::SecretBytes> read_connection_secret(const platform::CredentialStore& store,
                                                                         std::string_view connection_id,
                                                                         std::uint64_t account);

/// `read_connection_secret` made on `pool`, since the store may wait on the session bus and a
/// coroutine's thread must not. No store, and a read that cannot be made, count as no password.
[[nodiscard]] boost::asio::awaitable<std::optional<platform::SecretBytes>> read_connection_secret_off_thread(
    platform::BlockingPool& pool, std::shared_ptr<const platform::CredentialStore> store, std::string connection_id,
    std::uint64_t account);

/// Stores `secret` for the connection and account, replacing what was there; the store's own
/// text when it cannot.
[[nodiscard]] std::expected<void, std::string> write_connection_secret(platform::CredentialStore& store,
                                                                       std::string_view connection_id,
                                                                       std::uint64_t account,
                                                                       const platform::SecretBytes& secret);

/// Removes the connection's password for the account. Never reports anything: an entry that was
/// never set and a store that cannot be reached both end quietly.
void delete_connection_secret(platform::CredentialStore& store, std::string_view connection_id, std::uint64_t account);

/// The 32-byte key of the cloud session file. The stored entry is taken when it is standard
/// base64 of exactly 32 bytes with the canonical padding (44 characters, one "=", no bits set past
/// the last byte); anything else (no entry, another length, no padding) is replaced by a key of 32
/// fresh bytes from `tokens`, stored as 44 characters. Nothing when the new key cannot be stored:
/// the next call draws again.
[[nodiscard]] std::optional<platform::SecretBytes> load_or_create_cookie_key(platform::CredentialStore& store,
                                                                            platform::TokenSource& tokens);

/// The longest connection id `secret_set` takes, in bytes.
inline constexpr std::size_t kMaxSecretConnectionIdBytes = 128;

/// The body of `secret_set`: stores `secret` as connection `connection_id`'s password for the
/// account signed in now (`current_account_number`). An id that is blank (White_Space only) or
/// longer than 128 bytes is "badRequest" "bad connection id" before the store is touched; a store
/// that refuses gives "keychain" with its own text. The secret is wiped when this returns, on
/// every path.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> store_connection_secret(const DesktopState& state,
                                                                                platform::CredentialStore& store,
                                                                                std::string_view connection_id,
                                                                                platform::SecretBytes secret);

}  // namespace qvr::desktop
