/*
 * Holds the public keys and revocations that token checks consult, loaded from one JSON document.
 * reload_trust_blob reads the document conditionally, and install_trust_blob builds a complete
 * state before swapping it in under the unique lock, so lookups never meet a half-built one.
 * refresh_trust_blob repeats this on a ticker and passes what changed to the announcer. Keys are
 * handed out with shared ownership, so one found before a swap stays usable after it.
 * VerificationKey wraps OpenSSL to check ES256 signatures.
 */
#include "tabrix-auth/trust.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/ticker.hpp"
#include "platform/tls_trust.hpp"
#include "log_events.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::auth {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kPemLineChars = 64;
constexpr std::string_view kP256GroupName = "prime256v1";

// This and the next deleters pair each OpenSSL type with its own free function, so that unique_ptr
// releases it on every return path.
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
// The buffer that i2d_ECDSA_SIG allocates comes from OpenSSL's allocator and must go back to it,
// not to delete or free.
struct OpensslFree {
  void operator()(unsigned char* bytes) const noexcept { OPENSSL_free(bytes); }
};

// A public key is never encrypted; without this callback OpenSSL would ask for a passphrase on
// the terminal when a blob's PEM header claims encryption, and the server would hang on it.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// `what`, followed by OpenSSL's reason for the first error it queued (the thread's queue is left
// empty, so no later call reads a stale error).
std::string with_openssl_reason(std::string_view what) {
  const std::optional<std::string> reason = qvr::platform::openssl_queued_reason(qvr::platform::QueuedError::first);
  if (!reason) return std::string(what);
  return fmt::format("{} ({})", what, *reason);
}

// The news of `entries` against `installed`: entries with no installed instant for their id, or a
// later one; in entry order.
template <class Entry, class Map, class IdOf>
std::vector<Entry> revocation_news(const std::vector<Entry>& entries, const Map& installed, IdOf id_of) {
  std::vector<Entry> news;
  for (const Entry& entry : entries) {
    const auto found = installed.find(id_of(entry));
    // An equal instant is no news: against an installed 100, an entry of 100 is skipped and one of
    // 101 is kept. Reloading an unchanged list therefore yields nothing.
    if (found == installed.end() || entry.issued_before > found->second) news.push_back(entry);
  }
  return news;
}

// The comparison is strict: with a bound of 1000, a token issued at 999 is revoked and one issued
// at 1000 is not.
bool revoked_before(const core::UtcDateTime& issued_before, std::int64_t issued_at) {
  return issued_at < issued_before.unix_seconds();
}

// The announcer and the changes are this task's own copies, so a coroutine lambda's captures stay
// alive for as long as the announcement runs, whatever becomes of the refresh.
asio::awaitable<void> announce_trust_changes_task(TrustAnnouncer announce, TrustChanges changes) {
  co_await announce(std::move(changes));
}

}  // namespace

// ---- VerificationKey ----

VerificationKey::~VerificationKey() { EVP_PKEY_free(key_); }

// Accepts only a public key on P-256, the curve that ES256 requires. The error text does not name
// the key; install_trust_blob puts the kid in front of it.
std::expected<std::shared_ptr<const VerificationKey>, std::string> VerificationKey::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and reads a negative one as a request to use strlen, so
  // the cast below must not overflow.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the key text is too long");
  // Starts from an empty queue, because with_openssl_reason reports the first error queued and
  // would otherwise pick up one from earlier work on this thread.
  ERR_clear_error();
  // The BIO reads from the caller's bytes without copying them, so it must not outlive pem.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(with_openssl_reason("cannot read the key text"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, nullptr));
  if (!key) return std::unexpected(with_openssl_reason("not a PEM public key"));
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) return std::unexpected("not an elliptic-curve key");
  char group[64] = {};
  std::size_t group_size = 0;
  // group_size is the name's length without its terminating NUL, which the comparison relies on.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_size) != 1 ||
      std::string_view(group, group_size) != kP256GroupName) {
    // The fixed message needs no reason, but a failed parameter lookup may have queued an error
    // that must not linger.
    ERR_clear_error();
    return std::unexpected("not a key on the P-256 curve");
  }
  // release() passes the EVP_PKEY to the new object, whose destructor frees it.
  return std::shared_ptr<const VerificationKey>(new VerificationKey(key.release()));
}

// Checks a raw 64-byte signature over message, hashed with SHA-256. A wrong length, a failed
// allocation and a mismatch all give false, so callers cannot tell an OpenSSL failure from a bad
// signature.
bool VerificationKey::verify_es256(std::string_view message, std::string_view signature) const {
  constexpr std::size_t kHalf = 32;
  if (signature.size() != 2 * kHalf) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  // OpenSSL verifies the DER form of the signature; JWS carries R and S side by side.
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, kHalf, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kHalf, kHalf, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. In this branch they still
  // belong to this function and are freed by hand, which BN_free allows for null; after it,
  // freeing them would be a double free.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself. The size must come from its
  // result, since DER integers vary in length: leading zero bytes are dropped, and one is added
  // when the top bit is set.
  unsigned char* der_bytes = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der_bytes);
  std::unique_ptr<unsigned char, OpensslFree> der(der_bytes);
  // A fresh context for each call means that concurrent calls on one key share only key_.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The tests short-circuit, so a failed encoding or allocation never reaches the verify calls.
  // EVP_DigestVerify returns 1 only for a match, 0 for a mismatch and possibly a negative value
  // for other errors, hence the comparison with 1 rather than a test for non-zero.
  const bool valid = der_size > 0 && ctx &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                     EVP_DigestVerify(ctx.get(), der.get(), static_cast<std::size_t>(der_size),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return valid;
}

// Accepts either a whole PEM text, returned unchanged, or the bare base64 body, which is stripped
// of white space, wrapped and framed. A body of 124 characters becomes lines of 64 and 60.
std::string trust_key_pem(std::string_view public_key) {
  if (public_key.find("BEGIN") != std::string_view::npos) return std::string(public_key);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  std::size_t line_chars = 0;
  while (!public_key.empty()) {
    const core::utf8::Unit unit = core::utf8::decode(public_key);
    const std::string_view bytes = public_key.substr(0, unit.size);
    public_key.remove_prefix(unit.size);
    // Only white space is dropped. Other characters, malformed bytes included, are copied through
    // and left for from_pem to judge.
    if (unit.well_formed && core::is_white_space(unit.value)) continue;
    // The break goes in before the next character rather than after the 64th, so a body of exactly
    // 64 or 128 characters leaves no empty line before the footer.
    if (line_chars == kPemLineChars) {
      pem += '\n';
      line_chars = 0;
    }
    pem += bytes;
    ++line_chars;
  }
  pem += "\n-----END PUBLIC KEY-----\n";
  return pem;
}

// ---- TrustStore ----

TrustStore::TrustStore(store::DocumentStore documents, std::string path)
    : documents_(std::move(documents)), path_(std::move(path)) {}

// Returns null for an unknown kid. The two uses have separate maps, so a connector key is not
// found when a report key is asked for, even under the same kid.
std::shared_ptr<const VerificationKey> TrustStore::find_key(KeyUse use, std::string_view kid) const {
  std::shared_lock lock(mutex_);
  const KeyMap& keys = use == KeyUse::Report ? state_.report_keys : state_.connector_keys;
  const auto found = keys.find(kid);
  return found == keys.end() ? nullptr : found->second;
}

std::optional<std::string> TrustStore::etag() const {
  std::shared_lock lock(mutex_);
  return state_.etag;
}

std::vector<std::string> TrustStore::key_ids(KeyUse use) const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    const KeyMap& keys = use == KeyUse::Report ? state_.report_keys : state_.connector_keys;
    ids.reserve(keys.size());
    for (const auto& entry : keys) ids.push_back(entry.first);
  }
  // The copy is sorted after the lock is released, which keeps the string comparisons out of the
  // locked section.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Replaces the whole state and returns what is new against the one it replaces. A key that cannot
// be used is logged and skipped without stopping the rest, so the installed state may hold fewer
// keys than the blob lists. Parsing all happens before the lock is taken.
TrustChanges install_trust_blob(TrustStore& trust, const core::TrustBlob& blob, std::optional<std::string> etag) {
  TrustState next;
  next.etag = std::move(etag);
  for (const core::TrustKey& key : blob.keys) {
    KeyMap* keys = nullptr;
    switch (key.use) {
      case core::TrustKeyUse::Report: keys = &next.report_keys; break;
      case core::TrustKeyUse::Connector: keys = &next.connector_keys; break;
      case core::TrustKeyUse::Unknown: break;
    }
    if (keys == nullptr) {
      log_events::trust_key_unknown_use(key.kid);
      continue;
    }
    // Checked before the PEM is parsed, so a key with another alg is refused even if its text is a
    // good P-256 key.
    if (key.alg != "ES256") {
      log_events::trust_key_ignored(fmt::format("key {} has unsupported alg {}", key.kid, key.alg));
      continue;
    }
    auto parsed = VerificationKey::from_pem(trust_key_pem(key.public_key));
    if (!parsed) {
      log_events::trust_key_ignored(fmt::format("key {}: {}", key.kid, parsed.error()));
      continue;
    }
    // When a kid repeats within one use, the last usable key wins; a skipped one does not displace
    // an earlier one.
    keys->insert_or_assign(key.kid, std::move(*parsed));
  }
  // Sorted so that the comparison under the lock ignores the map's order: "b", "a" and "a", "b"
  // count as the same set. Only ids are compared, not the keys behind them.
  next.report_key_ids.reserve(next.report_keys.size());
  for (const auto& entry : next.report_keys) next.report_key_ids.push_back(entry.first);
  std::sort(next.report_key_ids.begin(), next.report_key_ids.end());
  for (const core::Revocation& r : blob.revocations) next.revoked_users.insert_or_assign(r.user_id, r.issued_before);
  for (const core::ClientRevocation& r : blob.client_revocations)
    next.revoked_clients.insert_or_assign(r.client_id, r.issued_before);

  TrustChanges changes;
  {
    // The comparison and the swap share one unique lock, so the changes are measured against
    // exactly the state being replaced, even if another install runs at the same time.
    std::unique_lock lock(trust.mutex_);
    const TrustState& installed = trust.state_;
    changes.revoked_users = revocation_news(blob.revocations, installed.revoked_users,
                                            [](const core::Revocation& r) { return r.user_id; });
    changes.revoked_clients =
        revocation_news(blob.client_revocations, installed.revoked_clients,
                        [](const core::ClientRevocation& r) -> std::string_view { return r.client_id; });
    changes.report_keys_changed = next.report_key_ids != installed.report_key_ids;
    std::swap(trust.state_, next);
  }
  // `next` now holds the replaced state, released here, outside the lock.
  changes.installed = true;
  return changes;
}

// An unexpected result means that the store read failed; nullopt means that nothing was installed
// because the blob was unchanged, missing or unparsable. In all these cases the previous state,
// etag included, stays in force. Unlike the connector store, a missing document clears nothing.
asio::awaitable<store::StoreResult<std::optional<TrustChanges>>> reload_trust_blob(TrustStore& trust) {
  std::optional<std::string> known = trust.etag();
  // known is passed without std::move because it is compared again below.
  auto read = co_await trust.documents().get_object_if_changed(trust.path(), known);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (std::holds_alternative<store::ConditionalRead::NotModified>(read->outcome)) co_return std::nullopt;
  if (std::holds_alternative<store::ConditionalRead::Missing>(read->outcome)) {
    log_events::trust_blob_missing(trust.path());
    co_return std::nullopt;
  }
  store::StoredObject& object = std::get<store::ConditionalRead::Modified>(read->outcome).object;
  // Covers a store that returns the object although its etag has not changed, which saves parsing
  // it and rebuilding the state. Without a known etag the blob is always parsed.
  if (known && object.version.e_tag == known) co_return std::nullopt;
  auto blob = parse_trust_blob(object.bytes);
  if (!blob) {
    log_events::trust_blob_invalid(trust.path(), blob.error().to_string());
    co_return std::nullopt;
  }
  co_return install_trust_blob(trust, *blob, std::move(object.version.e_tag));
}

asio::awaitable<void> refresh_trust_blob(std::shared_ptr<TrustStore> trust, TrustAnnouncer announce,
                                         std::shared_ptr<qvr::platform::Clock> clock,
                                         std::chrono::steady_clock::duration interval, std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  qvr::platform::Ticker ticker(std::move(clock), interval);
  while (co_await ticker.tick(stop)) {
    auto outcome = co_await reload_trust_blob(*trust);
    if (!outcome) {
      log_events::trust_refresh_failed(outcome.error());
    } else if (*outcome && announce) {
      // The announcement runs as its own detached task, so a slow announcer does not delay the
      // next tick, and two announcements may overlap. announce is copied for each task because the
      // loop needs it again, while the changes are moved.
      asio::co_spawn(executor, announce_trust_changes_task(announce, std::move(**outcome)), asio::detached);
    }
  }
}

// A user without an entry is not revoked. With an entry, only tokens issued before its instant
// are, so a token issued later is accepted without the entry being removed.
bool is_user_revoked(const TrustStore& trust, std::uint64_t user_id, std::int64_t issued_at) {
  std::shared_lock lock(trust.mutex_);
  const auto found = trust.state_.revoked_users.find(user_id);
  return found != trust.state_.revoked_users.end() && revoked_before(found->second, issued_at);
}

// Works as is_user_revoked does, on the separate map of clients; neither function looks at the
// other's entries.
bool is_client_revoked(const TrustStore& trust, std::string_view client_id, std::int64_t issued_at) {
  std::shared_lock lock(trust.mutex_);
  const auto found = trust.state_.revoked_clients.find(client_id);
  return found != trust.state_.revoked_clients.end() && revoked_before(found->second, issued_at);
}

std::expected<core::TrustBlob, core::json::Error> parse_trust_blob(std::string_view bytes) {
  return core::parse_document<core::TrustBlob>(bytes);
}

}  // namespace tabrix::auth
