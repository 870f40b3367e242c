#pragma once
// What every TLS client of the program offers a server: TLS 1.3 and 1.2, nothing older; the
// suites below in that order (ECDHE only under TLS 1.2); the groups x25519, P-256 and P-384; no
// renegotiation, no compression. One offer for every driver, whether it drives OpenSSL itself or
// through Asio's TLS stream. X25519MLKEM768 is not offered: OpenSSL 3.0 has no such group.
//
// Safe to call from any thread.

#include <string_view>

// OpenSSL's own name for SSL_CTX, so that this header needs none of OpenSSL's.
struct ssl_ctx_st;

namespace qvr::platform {

/// The TLS 1.3 suites offered, in order of preference (OpenSSL's names).
inline constexpr std::string_view kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
/// The TLS 1.2 suites offered, in order of preference (OpenSSL's names); all ECDHE.
inline constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
/// The key-exchange groups offered, in order of preference.
inline constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";
/// The oldest protocol version offered, as OpenSSL numbers it (TLS1_2_VERSION) and as a client
/// library that takes it by name (libpq's `ssl_min_protocol_version`) writes it.
inline constexpr int kTlsFloorVersion = 0x0303;
inline constexpr std::string_view kTlsFloorName = "TLSv1.2";

/// OpenSSL 3's one-time library set-up (its error texts, its configuration file). The first call
/// does it; later calls do nothing.
void install_openssl();

/// Puts the offer on a client context. False when OpenSSL refuses a part of it (the context is
/// then not to be used); OpenSSL's error queue keeps why.
[[nodiscard]] bool apply_tls_offer(ssl_ctx_st* context);

/// The same offer with the suites and groups given (OpenSSL's list forms), for a client whose
/// crypto provider names its own lists.
[[nodiscard]] bool apply_tls_offer(ssl_ctx_st* context, std::string_view tls13_suites, std::string_view tls12_suites,
                                   std::string_view groups);

}  // namespace qvr::platform
