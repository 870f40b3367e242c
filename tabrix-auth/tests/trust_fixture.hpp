#pragma once
// What the trust and verification tests share: fixed public keys, a document store whose reads can
// be made to fail, and a trust store over it.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/blocking_pool.hpp"
#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-testing/read_failing_store.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::auth {

// Failed expectations show an error by its text.
inline void PrintTo(const TokenError& error, std::ostream* out) { *out << error.to_string(); }

}  // namespace tabrix::auth

namespace tabrix::auth::test {

// Two P-256 keys, and keys that are no ES256 keys: P-384 and RSA.
inline constexpr std::string_view kP256PemA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEONnokeRCqTrX0RzPETpZGuh5Si76\n"
    "jXXz8hjT1h1LFtkf34mYmRaDe0ljKJgYlQqEvAkg4fGZBKkPcZ8JlE7lIw==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kP256PemB =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2BlqdTsmAoIrHsCZmUKN7KIf0rRu\n"
    "8NIJd4s73KYCQM31D91jyU9J1sDm6oSG/EJHAIvobKQxixomvVDz4DZeDg==\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kP384Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE+tA5Ha4NT6LuATDRs/+O2PfYIOJ2iK+l\n"
    "yAAUPXhRNDAmfELpn5pE3Z9U0znGsKPaJnnyL4hFnpfOooNdLQIC5IQFd7srMF5d\n"
    "2jdf/2/6hEoHbjR2y14Nlo6u4MUG1Bza\n"
    "-----END PUBLIC KEY-----\n";
inline constexpr std::string_view kRsaPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAModi5+Qs3vu4v1XiWs2HBkI9gjFD0SA\n"
    "s+sat2V+mYKlwgI3U54FNYd7OEiL+qYXVKiYHR3kmBvAW98NfTmZMwsCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

using store::test::ReadFailingStore;

/// A trust store over a routed document store of its own.
struct TrustFixture {
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<ReadFailingStore> objects =
      std::make_shared<ReadFailingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore documents = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(objects), pool);
  std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(documents);

  void write_blob(std::string bytes) {
    auto put = store::test::run_on(io, documents.put_object(std::string(core::kTrustBlobFileName), std::move(bytes)));
    if (!put) throw std::runtime_error(put.error().to_string());
  }
  void delete_blob() {
    auto deleted = store::test::run_on(io, documents.delete_object(std::string(core::kTrustBlobFileName)));
    if (!deleted) throw std::runtime_error(deleted.error().to_string());
  }
  store::StoreResult<std::optional<TrustChanges>> reload() { return store::test::run_on(io, reload_trust_blob(*trust)); }
};

/// A trust key as the blob writes it.
inline std::string key_json(std::string_view kid, std::string_view pem, std::string_view use = "report",
                            std::string_view alg = "ES256") {
  std::string escaped;
  for (const char c : pem) {
    if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return std::string(R"({"kid":")") + std::string(kid) + R"(","alg":")" + std::string(alg) + R"(","publicKey":")" +
         escaped + R"(","use":")" + std::string(use) + R"("})";
}

}  // namespace tabrix::auth::test
