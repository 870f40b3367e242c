#include "platform/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qvr::platform {
namespace {

class OpenSslTokenSource final : public TokenSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const std::size_t part = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(part)) != 1) {
        // Straight to standard error: the abort must be explained even where no logger is set up.
        std::fputs("the secure random generator failed; stopping rather than hand out a guessable token\n", stderr);
        std::abort();
      }
      out = out.subspan(part);
    }
  }
};

}  // namespace

TokenSource::~TokenSource() = default;

std::shared_ptr<TokenSource> secure_token_source() {
  static const std::shared_ptr<TokenSource> source = std::make_shared<OpenSslTokenSource>();
  return source;
}

}  // namespace qvr::platform
