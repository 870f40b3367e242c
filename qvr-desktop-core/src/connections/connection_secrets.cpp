/*
 * Keeps two kinds of secret in the platform's credential store under one service name: a secret
 * for each pair of connection and account, and a single cookie key, held as base64 text. Reading,
 * writing and deleting a connection's secret all name the entry through `connection_secret_entry`,
 * so they agree on where it is. `store_connection_secret` is the checked way in: it tests the id
 * and files the secret under the account current at that moment, while the functions below it take
 * id and account as given.
 */
#include "qvr-desktop-core/connections/connection_secrets.hpp"

#include <array>
#include <cstdint>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::desktop {
namespace {

using platform::SecretBytes;

// The texts the codec gives hold the key: each is handed to a `SecretBytes`, which zeroes it. The
// codec reserves its whole output first, so no reallocation leaves a copy behind.
SecretBytes encoded_key(std::string_view key) {
  std::string text = tabrix::core::encode_base64(key);
  return SecretBytes::take(text);
}

// None when the text is not base64. The length is left to the caller to check.
std::optional<SecretBytes> decoded_key(std::string_view text) {
  std::optional<std::string> bytes = tabrix::core::decode_base64(text);
  if (!bytes) return std::nullopt;
  return SecretBytes::take(*bytes);
}

}  // namespace

// Id "sales" with account 7 gives "connection:sales:7". The account is digits only and comes last,
// so the last ':' marks its start and two different pairs never share an entry, even when an id
// holds a ':'. Changing this form would orphan the entries already stored.
std::string connection_secret_entry(std::string_view connection_id, std::uint64_t account) {
  std::string entry = "connection:";
  entry.append(connection_id);
  entry += ':';
  entry += std::to_string(account);
  return entry;
}

std::optional<SecretBytes> read_connection_secret(const platform::CredentialStore& store,
                                                  std::string_view connection_id, std::uint64_t account) {
  return store.read(kCredentialService, connection_secret_entry(connection_id, account));
}

boost::asio::awaitable<std::optional<SecretBytes>> read_connection_secret_off_thread(
    platform::BlockingPool& pool, std::shared_ptr<const platform::CredentialStore> store, std::string connection_id,
    std::uint64_t account) {
  if (!store) co_return std::nullopt;
  // The job runs on another thread, so it holds its own share of the store and its own id rather
  // than borrowing the caller's.
  auto reading =
      pool.run([store, id = std::move(connection_id), account] { return read_connection_secret(*store, id, account); });
  auto read = co_await std::move(reading);
  // The outer result is the pool's, the inner one the store's. Both failures end as none, so a
  // caller cannot tell a job that failed from a secret that is not there.
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

std::expected<void, std::string> write_connection_secret(platform::CredentialStore& store,
                                                         std::string_view connection_id, std::uint64_t account,
                                                         const SecretBytes& secret) {
  return store.write(kCredentialService, connection_secret_entry(connection_id, account), secret);
}

// Best effort: the store's answer is dropped, so callers do not learn of a failed removal.
void delete_connection_secret(platform::CredentialStore& store, std::string_view connection_id,
                              std::uint64_t account) {
  (void)store.remove(kCredentialService, connection_secret_entry(connection_id, account));
}

// A stored key that is not base64, or not `kCookieKeyBytes` long, counts as missing, and a new one
// is written in its place.
std::optional<SecretBytes> load_or_create_cookie_key(platform::CredentialStore& store,
                                                     platform::TokenSource& tokens) {
  if (auto stored = store.read(kCredentialService, kCookieKeyEntry)) {
    if (auto key = decoded_key(stored->view()); key && key->size() == kCookieKeyBytes) return key;
  }
  std::array<std::uint8_t, kCookieKeyBytes> drawn{};
  tokens.fill(drawn);
  SecretBytes key(std::string_view(reinterpret_cast<const char*>(drawn.data()), drawn.size()));
  // The array is no `SecretBytes`, so nothing zeroes it by itself; it is wiped once `key` has been
  // made from it.
  platform::wipe_secret(drawn.data(), drawn.size());
  // A key that could not be stored is not handed out: the next call would draw a different one.
  if (!store.write(kCredentialService, kCookieKeyEntry, encoded_key(key.view()))) return std::nullopt;
  return key;
}

std::expected<void, qvr::connect::CmdError> store_connection_secret(const DesktopState& state,
                                                                  platform::CredentialStore& store,
                                                                  std::string_view connection_id, SecretBytes secret) {
  const auto refused = [](std::string code, std::string message) {
    return std::unexpected(
        qvr::connect::CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt});
  };
  // The limit counts bytes, not characters, and an id of exactly that size passes.
  if (connection_id.size() > kMaxSecretConnectionIdBytes || tabrix::core::is_blank(connection_id)) {
    return refused("badRequest", "bad connection id");
  }
  auto written = write_connection_secret(store, connection_id, state.current_account_number(), secret);
  if (!written) return refused("keychain", std::move(written.error()));
  return {};
}

}  // namespace qvr::desktop
