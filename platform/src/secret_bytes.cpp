#include "platform/secret_bytes.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qvr::platform {

namespace {

// explicit_bzero, unlike memset, is not dropped by the compiler for a buffer about to be freed.
void wipe(char* bytes, std::size_t size) noexcept {
  if (size > 0) ::explicit_bzero(bytes, size);
}

}  // namespace

SecretBytes::SecretBytes(std::string_view bytes) { append(bytes); }

SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes secret(text);
  // The whole buffer, since an earlier longer value may have left bytes past the end.
  wipe(text.data(), text.capacity());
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
    wipe(data_ + size, size_ - size);
  } else if (size > capacity_) {
    reallocate(size);
  }
  // Bytes past the end are zero already: a new buffer comes zeroed and shrinking wipes.
  size_ = size;
}

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) wipe(data_, size_);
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
  wipe(data_, capacity_ + 1);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace qvr::platform
