/*
 * Sets the TLS versions (1.2 to 1.3), cipher suites and groups a context offers, and initialises
 * OpenSSL once per process however many threads ask.
 */
#include "platform/tls_offer.hpp"

#include <openssl/ssl.h>

#include <mutex>
#include <string>

namespace qvr::platform {

static_assert(kTlsFloorVersion == TLS1_2_VERSION);

void install_openssl() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

bool apply_tls_offer(ssl_ctx_st* context) { return apply_tls_offer(context, kTls13Suites, kTls12Suites, kTlsGroups); }

bool apply_tls_offer(ssl_ctx_st* context, std::string_view tls13_suites, std::string_view tls12_suites,
                     std::string_view groups) {
  // OpenSSL wants null-terminated strings, which a string_view does not promise, hence the copies.
  const std::string suites13(tls13_suites);
  const std::string suites12(tls12_suites);
  const std::string group_list(groups);
  // The chain stops at the first setting refused, so after false the context may hold some of the
  // settings and lacks the options below.
  if (SSL_CTX_set_min_proto_version(context, kTlsFloorVersion) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context, suites13.c_str()) != 1 ||
      SSL_CTX_set_cipher_list(context, suites12.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(context, group_list.c_str()) != 1) {
    return false;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return true;
}

}  // namespace qvr::platform
