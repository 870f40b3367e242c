// Any bytes as what a credential store gives back, picked by the first byte:
//   - even: the stored text of the cloud session file's key. The key taken is the stored one
//     exactly when the text is that key's one base64 spelling; any other text is replaced by a key
//     of fresh bytes, stored in that spelling.
//   - odd: the file store's "credentials.json". Whatever the file holds, a change of one entry
//     leaves every other entry as it read, a change the file refuses leaves the file as it was,
//     and no error text carries the secret being written.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "scratch_folder.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tabrix;
using fuzz::check;
using qvr::desktop::kCookieKeyEntry;
using qvr::desktop::kCredentialService;
using qvr::platform::SecretBytes;

class FixedTokens final : public qvr::platform::TokenSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  }
};

std::string fixed_key() {
  std::array<std::uint8_t, qvr::desktop::kCookieKeyBytes> bytes{};
  FixedTokens().fill(bytes);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> secret_text(const std::optional<SecretBytes>& secret) {
  if (!secret) return std::nullopt;
  return std::string(secret->view());
}

// What the stored text must give: itself decoded, when it is a key's one spelling; else a new key.
void check_cookie_key(qvr::platform::CredentialStore& store, std::optional<std::string_view> stored) {
  FixedTokens tokens;
  const auto key = secret_text(qvr::desktop::load_or_create_cookie_key(store, tokens));
  const auto decoded = stored ? core::decode_base64(*stored) : std::nullopt;
  if (decoded && decoded->size() == qvr::desktop::kCookieKeyBytes) {
    check(key == *decoded && core::encode_base64(*decoded) == *stored);
    return;
  }
  if (!key) return;  // the new key could not be stored
  check(*key == fixed_key());
  check(secret_text(store.read(kCredentialService, kCookieKeyEntry)) == core::encode_base64(fixed_key()));
}

void check_stored_key(std::string_view text) {
  auto store = qvr::platform::make_memory_credential_store();
  check(store->write(kCredentialService, kCookieKeyEntry, SecretBytes(text)).has_value());
  check_cookie_key(*store, text);
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_credential_file(std::string_view bytes) {
  const fs::path folder = fuzz::scratch().fresh() / "credentials";
  check(fs::create_directory(folder));
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path file = qvr::platform::credential_file_path(folder);
  fuzz::put_file(file, bytes);
  auto store = qvr::platform::make_file_credential_store(folder);

  constexpr std::string_view kEntry = "connection:c1:7";
  constexpr std::string_view kSecret = "pa55-w0rd-of-the-fuzz";
  const auto cookie = secret_text(store->read(kCredentialService, kCookieKeyEntry));
  const auto other = secret_text(store->read(kCredentialService, kEntry));
  auto written = store->write(kCredentialService, "connection:new:1", SecretBytes(kSecret));
  if (!written) {
    check(written.error().find(kSecret) == std::string::npos);
    check(file_bytes(file) == bytes);
    check(!cookie && !other);  // a file that cannot be changed did not read
    return;
  }
  check(secret_text(store->read(kCredentialService, "connection:new:1")) == kSecret);
  check(secret_text(store->read(kCredentialService, kCookieKeyEntry)) == cookie);
  check(secret_text(store->read(kCredentialService, kEntry)) == other);
  check(store->remove(kCredentialService, "connection:new:1").has_value());
  check(!store->read(kCredentialService, "connection:new:1"));
  check(secret_text(store->read(kCredentialService, kEntry)) == other);
  if (cookie)
    check_cookie_key(*store, *cookie);
  else
    check_cookie_key(*store, std::nullopt);
  check(secret_text(store->read(kCredentialService, kEntry)) == other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_stored_key(bytes);
  else
    check_credential_file(bytes);
  return 0;
}
