#include "cloud/cloud_session.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/atomic_replace.hpp"
#include "platform/random.hpp"
#include "platform/regular_file.hpp"

namespace qvr::shell::cloud {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The jar keeps at most 3000 cookies of at most 4096 bytes of name and value each; with their
// attributes, escapes and the pretty form a full jar's file stays well under this. Anything larger
// is no file of ours, and is not read into memory.
constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;
// EVP takes lengths as int.
constexpr std::size_t kCipherStep = std::size_t{1} << 20;

struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// AES-256-GCM of `in` into `out` (of the same length) without associated data: sealing writes the
// tag to `tag`, opening checks it. False on any failure, a tag that does not verify included.
bool run_gcm(bool seal, std::string_view key, std::string_view nonce, std::string_view in, char* out,
             unsigned char* tag) {
  CipherContext c;
  const int enc = seal ? 1 : 0;
  if (c.ctx == nullptr || EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), bytes_of(nonce), enc) != 1)
    return false;
  for (std::size_t done = 0; done < in.size();) {
    const int step = static_cast<int>(std::min(kCipherStep, in.size() - done));
    int written = 0;
    if (EVP_CipherUpdate(c.ctx, reinterpret_cast<unsigned char*>(out + done), &written, bytes_of(in) + done, step) !=
            1 ||
        written != step)
      return false;
    done += static_cast<std::size_t>(step);
  }
  if (!seal && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
  int last = 0;
  std::array<unsigned char, kTagSize> scratch{};  // GCM's final step writes nothing
  if (EVP_CipherFinal_ex(c.ctx, scratch.data(), &last) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// Nonce, ciphertext, tag; nothing when the cipher fails.
std::optional<std::string> seal(std::string_view key, std::string_view plaintext) {
  std::string file(kNonceSize + plaintext.size() + kTagSize, '\0');
  platform::secure_token_source()->fill(std::span(reinterpret_cast<std::uint8_t*>(file.data()), kNonceSize));
  auto* tag = reinterpret_cast<unsigned char*>(file.data() + kNonceSize + plaintext.size());
  if (!run_gcm(true, key, std::string_view(file).substr(0, kNonceSize), plaintext, file.data() + kNonceSize, tag))
    return std::nullopt;
  return file;
}

// The plaintext of a whole file; nothing when it is too short or its tag does not verify.
std::optional<platform::SecretBytes> open_sealed(std::string_view key, std::string_view file) {
  if (file.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::string_view ciphertext = file.substr(kNonceSize, file.size() - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(file.end() - kTagSize, kTagSize, tag.begin());
  std::string plaintext(ciphertext.size(), '\0');
  const bool opened = run_gcm(false, key, file.substr(0, kNonceSize), ciphertext, plaintext.data(), tag.data());
  // Taken into a secret either way, so that its buffer is wiped.
  platform::SecretBytes taken = platform::SecretBytes::take(plaintext);
  if (!opened) return std::nullopt;
  return taken;
}

}  // namespace

CloudSessionFile::CloudSessionFile(std::filesystem::path path, std::optional<platform::SecretBytes> key,
                                   std::shared_ptr<platform::FileSystem> file_system)
    : path_(std::move(path)),
      key_(std::move(key)),
      file_system_(file_system ? std::move(file_system) : platform::real_file_system()) {
  // A key of another length cannot seal the file; the session then stays in memory.
  if (key_ && key_->size() != kKeySize) key_.reset();
}

std::shared_ptr<platform::CookieJar> CloudSessionFile::load(std::shared_ptr<platform::Clock> clock) const {
  auto jar = std::make_shared<platform::CookieJar>(std::move(clock));
  if (!key_) return jar;
  const auto file = platform::read_regular_file(*file_system_, path_, kMaxFileSize);
  if (!file) return jar;
  const auto plaintext = open_sealed(key_->view(), *file);
  if (!plaintext) return jar;
  const auto records = read_cloud_session_plaintext(plaintext->view());
  if (records) jar->add_records(*records);
  return jar;
}

bool CloudSessionFile::save(platform::CookieJar& jar) const {
  if (!key_) return false;
  // The snapshot is taken under the same lock as the write, so that the last snapshot taken is the
  // last one written and a save cannot bring back what a clear removed.
  const std::lock_guard lock(mutex_);
  std::vector<platform::CookieRecord> records = jar.records();
  std::erase_if(records, [](const platform::CookieRecord& r) { return !r.expires.has_value(); });
  std::string text = cloud_session_plaintext(records);
  const platform::SecretBytes plaintext = platform::SecretBytes::take(text);
  const auto sealed = seal(key_->view(), plaintext.view());
  if (!sealed) return false;
  std::filesystem::path temp = path_;
  temp.replace_extension("tmp");
  platform::AtomicReplaceOptions options;
  options.mode = 0600;
  options.file_system = file_system_.get();
  return platform::atomic_replace(path_, temp, *sealed, options).has_value();
}

bool CloudSessionFile::clear(platform::CookieJar& jar) const {
  const std::lock_guard lock(mutex_);
  jar.clear();
  return platform::unlink_durably(*file_system_, path_) == 0;
}

}  // namespace qvr::shell::cloud
