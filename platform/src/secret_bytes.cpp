#include "platform/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace qvr::platform {

void wipe_secret(void* bytes, std::size_t size) noexcept {
  // Unlike memset, OpenSSL's cleanse is not dropped by the compiler for a buffer about to be freed.
  if (size > 0) ::OPENSSL_cleanse(bytes, size);
}

namespace {

// The installed log. The lock is taken only when one is installed, and held while it records, so
// a log is never removed under a release that is being recorded.
std::atomic<SecretReleaseLog*> installed_log{nullptr};
std::mutex& release_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void SecretBytes::let_go(SecretRelease how, std::size_t size, char* bytes, std::size_t wiped,
                         std::size_t recorded) noexcept {
  if (installed_log.load(std::memory_order_acquire) == nullptr) [[likely]] {
    wipe_secret(bytes, wiped);
    return;
  }
  std::lock_guard lock(release_log_mutex());
  SecretReleaseLog* log = installed_log.load(std::memory_order_relaxed);
  if (log == nullptr) {
    wipe_secret(bytes, wiped);
    return;
  }
  try {
    log->note(how, size, bytes, wiped, recorded);
  } catch (...) {
    // A log that cannot record (out of memory) must not keep the wipe from happening.
    wipe_secret(bytes, wiped);
  }
}

SecretReleaseLog::SecretReleaseLog(std::vector<std::string> watched) : watched_(std::move(watched)) {
  std::lock_guard lock(release_log_mutex());
  previous_ = installed_log.load(std::memory_order_relaxed);
  installed_log.store(this, std::memory_order_release);
}

SecretReleaseLog::~SecretReleaseLog() {
  std::lock_guard lock(release_log_mutex());
  installed_log.store(previous_, std::memory_order_release);
}

std::vector<SecretReleaseLog::Release> SecretReleaseLog::releases() const {
  std::lock_guard lock(release_log_mutex());
  return releases_;
}

void SecretReleaseLog::note(SecretRelease how, std::size_t size, char* bytes, std::size_t wiped, std::size_t recorded) {
  const std::string_view before(bytes, wiped);
  const bool held = std::any_of(watched_.begin(), watched_.end(), [&](const std::string& w) {
    return !w.empty() && before.find(w) != std::string_view::npos;
  });
  wipe_secret(bytes, wiped);
  releases_.push_back(Release{how, size, held, std::string(bytes, recorded)});
}

SecretBytes::SecretBytes(std::string_view bytes) { append(bytes); }

SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes secret(text);
  // The whole buffer, since an earlier longer value may have left bytes past the end.
  wipe_secret(text.data(), text.capacity());
  text.clear();
  return secret;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(view()); }

void SecretBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reallocate(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::resize(std::size_t size) {
  if (size < size_) {
    let_go(SecretRelease::Cut, size_ - size, data_ + size, size_ - size, capacity_ + 1 - size);
  } else if (size > capacity_) {
    reallocate(size);
  }
  // Bytes past the end are zero already: a new buffer comes zeroed and shrinking wipes.
  size_ = size;
}

void SecretBytes::clear() noexcept {
  if (data_ != nullptr && size_ > 0) let_go(SecretRelease::Cleared, size_, data_, size_, capacity_ + 1);
  size_ = 0;
}

void SecretBytes::reallocate(std::size_t capacity) {
  char* grown = new char[capacity + 1]();
  if (data_ != nullptr) std::memcpy(grown, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::release() noexcept {
  if (data_ == nullptr) return;
  let_go(SecretRelease::Freed, size_, data_, capacity_ + 1, capacity_ + 1);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace qvr::platform
