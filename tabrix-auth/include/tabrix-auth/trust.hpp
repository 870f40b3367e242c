#pragma once
// The trust store: the installed copy of the trust blob "report-token-trust.json" (the public keys
// that verify signed tokens, and the users and clients whose older tokens are revoked), how a blob
// is read from the document store and installed, its periodic refresh, and the two revocation
// queries. Verifying a token with the installed keys is verify.hpp.
//
// A blob that goes missing or stops reading leaves the last installed keys and revocations in
// force; only a new valid blob replaces them (a valid blob with empty lists empties them). A key
// that cannot be used (unknown use, an algorithm other than ES256, key text that does not parse)
// is skipped with a log line and never fails the installation.
//
// Threads: a `TrustStore` is shared by every request and task. One reader-writer lock guards its
// whole state; readers hold it for one lookup or copy, and an installation holds it only to
// compare and swap in a new state built beforehand. Installed keys are shared references, so a
// verification that has looked a key up keeps it usable while a reload replaces the key sets.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-store/document_store.hpp"

struct evp_pkey_st;

namespace tabrix::auth {

/// The use of an installed key, and the key set a verification searches.
enum class KeyUse : std::uint8_t {
  Report,     ///< verifies report tokens, embed tokens and support-copy grants
  Connector,  ///< the connector key set, searched only when a caller selects it
};

/// One parsed public key for ECDSA on P-256 with SHA-256 (ES256). Immutable once made, so one key
/// may verify on any number of threads at once.
class VerificationKey {
 public:
  /// The key of a PEM-armoured SubjectPublicKeyInfo (the first "PUBLIC KEY" block of `pem`), which
  /// must be an elliptic-curve key on P-256. On failure, a description of what is wrong that never
  /// quotes the key text.
  [[nodiscard]] static std::expected<std::shared_ptr<const VerificationKey>, std::string> from_pem(std::string_view pem);

  /// Whether `signature`, the 64 bytes of R and S (32 each, big-endian, as JWS writes them), is a
  /// valid signature of `message` under this key. Any other length is not.
  [[nodiscard]] bool verify_es256(std::string_view message, std::string_view signature) const;

  ~VerificationKey();
  VerificationKey(const VerificationKey&) = delete;
  VerificationKey& operator=(const VerificationKey&) = delete;

 private:
  explicit VerificationKey(evp_pkey_st* key) noexcept : key_(key) {}
  evp_pkey_st* key_;  // owned
};

/// The PEM text that `public_key` (a trust key's "publicKey") stands for: the text unchanged when it
/// holds "BEGIN" anywhere; else the bare base64 body with every white-space character removed (the
/// Unicode ones too), cut into lines of 64 characters and wrapped in "-----BEGIN PUBLIC KEY-----"
/// and "-----END PUBLIC KEY-----" lines, each line ended by a line feed.
[[nodiscard]] std::string trust_key_pem(std::string_view public_key);

namespace detail {
// Lets the text-keyed maps be searched with a std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
}  // namespace detail

using KeyMap = std::unordered_map<std::string, std::shared_ptr<const VerificationKey>, detail::TextHash, std::equal_to<>>;

/// What one installation put in place; every member is replaced together.
struct TrustState {
  /// The ids of the report keys, ascending by their bytes: only to tell whether the set changed.
  std::vector<std::string> report_key_ids;
  /// The store's e-tag of the installed blob; none until a blob was installed.
  std::optional<std::string> etag;
  KeyMap report_keys;
  KeyMap connector_keys;
  /// User id → tokens issued before this instant are revoked.
  std::unordered_map<std::uint64_t, core::UtcDateTime> revoked_users;
  /// Client id → tokens issued before this instant are revoked.
  std::unordered_map<std::string, core::UtcDateTime, detail::TextHash, std::equal_to<>> revoked_clients;
};

/// What one installation changed, for the server state to announce.
struct TrustChanges {
  /// The blob's user revocations that are news (no revocation of that user was installed, or it
  /// was earlier), in blob order.
  std::vector<core::Revocation> revoked_users;
  /// The same for client revocations.
  std::vector<core::ClientRevocation> revoked_clients;
  bool installed = true;
  /// Whether the ids of the report keys differ from those installed before (new key material
  /// under an id already installed is no change).
  bool report_keys_changed = false;
  friend bool operator==(const TrustChanges&, const TrustChanges&) = default;
};

/// The default interval of `refresh_trust_blob`.
inline constexpr std::chrono::seconds kTrustRefreshInterval{60};

/// The installed trust keys and revocations of one server state, with the document store they are
/// read from. Starts empty: no keys (every token is refused for an unknown key), no revocations,
/// no e-tag. Not copyable; share it (by `std::shared_ptr`) for as long as any task uses it.
class TrustStore {
 public:
  /// A store that reads the blob at `path` ("report-token-trust.json" at the top of the store).
  explicit TrustStore(store::DocumentStore documents, std::string path = std::string(core::kTrustBlobFileName));
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  [[nodiscard]] const store::DocumentStore& documents() const noexcept { return documents_; }
  /// The blob's path in the document store.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  /// The installed key of `kid` in the set of `use` (the id compared byte for byte), or nullptr.
  /// The reference stays valid whatever later installations do.
  [[nodiscard]] std::shared_ptr<const VerificationKey> find_key(KeyUse use, std::string_view kid) const;

  /// A copy of the installed blob's e-tag.
  [[nodiscard]] std::optional<std::string> etag() const;

  /// The ids of the installed keys of `use`, ascending by their bytes.
  [[nodiscard]] std::vector<std::string> key_ids(KeyUse use) const;

 private:
  friend TrustChanges install_trust_blob(TrustStore& trust, const core::TrustBlob& blob,
                                         std::optional<std::string> etag);
  friend bool is_user_revoked(const TrustStore& trust, std::uint64_t user_id, std::int64_t issued_at);
  friend bool is_client_revoked(const TrustStore& trust, std::string_view client_id, std::int64_t issued_at);

  store::DocumentStore documents_;
  std::string path_;
  mutable std::shared_mutex mutex_;
  TrustState state_;
};

/// Builds the key sets of `blob` and swaps them, its revocations and `etag` into `trust` in one
/// step, returning what changed against the state it replaced. Never fails: keys of an unknown
/// use, of an algorithm other than exactly "ES256", or whose text does not parse are logged (ERROR
/// `tabrix_auth::trust`) and skipped. A later key with the same id and use replaces an earlier one;
/// a later revocation of the same user or client likewise. Keys are parsed before the lock is taken.
TrustChanges install_trust_blob(TrustStore& trust, const core::TrustBlob& blob, std::optional<std::string> etag);

/// One conditional read of the blob against the installed e-tag and, when it changed and parses, its
/// installation. Nothing (no change) when the store answers not modified or with the installed
/// e-tag, when the blob is missing (WARN "trust blob is missing; no report token will verify") or
/// when it does not read as a blob (ERROR "trust blob is not valid JSON; keeping the previous copy";
/// its e-tag is not taken, so the next reload reads it again). Any other read failure is the store's
/// error, logged by nobody here. `trust` must outlive the call.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<std::optional<TrustChanges>>> reload_trust_blob(
    TrustStore& trust);

/// Hands the changes of an installation on for announcement; run as a task of its own that the
/// refresh does not wait for. It captures whatever it announces through (the server state).
using TrustAnnouncer = std::function<boost::asio::awaitable<void>(TrustChanges)>;

/// The periodic refresh: runs `reload_trust_blob` at once and then every `interval` on `clock` (a
/// platform ticker), until `stop` is requested. Each `TrustChanges` goes to `announce` on a new task
/// on the same executor; a read failure is logged (WARN "trust blob refresh failed; keeping the
/// previous copy") and retried at the next tick. Ticks that fall due while a reload is still
/// running are not dropped: they follow one after another once it ends.
[[nodiscard]] boost::asio::awaitable<void> refresh_trust_blob(std::shared_ptr<TrustStore> trust,
                                                              TrustAnnouncer announce,
                                                              std::shared_ptr<qvr::platform::Clock> clock,
                                                              std::chrono::steady_clock::duration interval,
                                                              std::stop_token stop);

/// Whether a token of `user_id` issued at `issued_at` (seconds since the Unix epoch) is revoked: a
/// revocation of the user is installed and `issued_at` lies before its instant taken in whole
/// seconds (the fraction dropped), so a token of the very second of the revocation stands.
[[nodiscard]] bool is_user_revoked(const TrustStore& trust, std::uint64_t user_id, std::int64_t issued_at);

/// The same for a client, its id compared byte for byte.
[[nodiscard]] bool is_client_revoked(const TrustStore& trust, std::string_view client_id, std::int64_t issued_at);

/// The bytes read as one trust blob; only white space may follow it.
[[nodiscard]] std::expected<core::TrustBlob, core::json::Error> parse_trust_blob(std::string_view bytes);

}  // namespace tabrix::auth
