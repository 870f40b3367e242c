/*
 * Walks a PEM text with OpenSSL's reader over a memory BIO, one section per turn, and copies out
 * those named CERTIFICATE. The loop ends only when a read fails, and the reason for that failure
 * tells the end of the text from damage.
 */
#include "pem_sections.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>

namespace qvr::connect {

PemCertificates pem_certificates(std::string_view text) {
  PemCertificates out;
  if (text.empty()) return out;
  // BIO_new_mem_buf takes its length as an int.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    out.damaged = true;
    return out;
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      &BIO_free);
  if (!bio) {
    out.damaged = true;
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Emptied before each read, so the error examined below belongs to this read.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // OpenSSL reports the end of the text as a section that has no start line.
      const unsigned long error = ERR_peek_last_error();
      out.damaged = !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
      ERR_clear_error();
      return out;
    }
    if (std::strcmp(name, PEM_STRING_X509) == 0) out.certificates.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

}  // namespace qvr::connect
