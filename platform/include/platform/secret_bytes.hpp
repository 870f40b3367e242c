#pragma once
// Bytes that must not outlive their use: passwords, connection strings that carry one, sign-in
// buffers, every secret read from or written to a credential store: the one type that holds a
// secret, so that every path lets go of it the same way. Every buffer a `SecretBytes` lets go of
// is zeroed first: when it is destroyed, cleared, assigned over, moved from (the bytes move with
// the buffer, the source keeps none), when it shrinks (the bytes past the new end) and when it
// grows (the old buffer, after the copy).
//
// It has no text form: nothing prints, formats or converts it implicitly; a caller that must hand
// the bytes to a client library asks for them with `view` or `c_str`. Copies made from those
// (a library's own, a std::string) are beyond its reach; their owners say so where they make them.
//
// One owner at a time; not safe to change from several threads at once.
//
// `SecretReleaseLog` lets a test see what every `SecretBytes` let go of and show that nothing of a
// secret was left in it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {

class SecretReleaseLog;

/// Zeroes `size` bytes at `bytes` in a way the compiler never drops: for buffers that held a secret
/// and are not a `SecretBytes`' own (a client library's, a parser's). What `SecretBytes` wipes with.
void wipe_secret(void* bytes, std::size_t size) noexcept;

/// How a secret let go of bytes: its buffer freed (destroyed, assigned over, grown out of), emptied
/// by `clear`, or its tail cut off by `resize`.
enum class SecretRelease : std::uint8_t { Freed, Cleared, Cut };

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  /// A copy of `bytes`.
  explicit SecretBytes(std::string_view bytes);
  /// The bytes of `text`, which is zeroed and emptied: the secret then lives here alone.
  [[nodiscard]] static SecretBytes take(std::string& text);

  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  /// A second copy, made on purpose.
  [[nodiscard]] SecretBytes clone() const;

  /// Adds `bytes` at the end.
  void append(std::string_view bytes);
  void push_back(char byte) { append(std::string_view(&byte, 1)); }
  /// Keeps the first `size` bytes and zeroes the rest; a larger size adds zero bytes.
  void resize(std::size_t size);
  /// Zeroes every byte and keeps none.
  void clear() noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  /// The bytes, valid until the next change.
  [[nodiscard]] std::string_view view() const noexcept { return {c_str(), size_}; }
  /// The bytes followed by a zero byte, for libraries that take C strings; valid until the next
  /// change.
  [[nodiscard]] const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
  /// How many bytes the buffer holds room for (its terminating zero byte not counted).
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return a.view() == b.view(); }

  /// Never printed: a stream or log line that names one does not compile.
  friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

 private:
  /// Moves to a zeroed buffer of room for `capacity` bytes, copying the current ones and zeroing
  /// the old buffer before it is freed.
  void reallocate(std::size_t capacity);
  /// Zeroes and frees the buffer.
  void release() noexcept;
  /// Zeroes `wiped` bytes at `bytes`, which the secret lets go of, and tells the installed
  /// `SecretReleaseLog` (`size`: the bytes the secret held there).
  static void let_go(SecretRelease how, std::size_t size, char* bytes, std::size_t wiped, std::size_t recorded) noexcept;

  char* data_ = nullptr;  // capacity_ + 1 bytes, zero past size_
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// A test's record of what secret buffers let go of. While one is installed (from its construction
/// to its destruction), every `SecretBytes`, on any thread, reports each buffer it frees and each
/// part of one that it clears or cuts off, after the wipe. When none is installed the cost is one
/// atomic load per release.
///
/// Whether a buffer held a secret is judged just before the wipe, over the bytes wiped, against the
/// byte strings the log is given to watch; the log keeps no copy of what it saw, only the verdict.
///
/// The most recent log installed is the one that records; when it goes the one before it records
/// again. Logs must go in the reverse order of their installation.
class SecretReleaseLog {
 public:
  struct Release {
    SecretRelease how = SecretRelease::Freed;
    /// The bytes the secret held there (its size, or the part cut off) just before the wipe.
    std::size_t size = 0;
    /// One of the watched byte strings stood in those bytes.
    bool held_watched = false;
    /// What is left after the wipe: for a freed or cleared buffer its whole room and terminating
    /// byte, for a cut the tail from the new end on.
    std::string after;
  };

  explicit SecretReleaseLog(std::vector<std::string> watched = {});
  ~SecretReleaseLog();
  SecretReleaseLog(const SecretReleaseLog&) = delete;
  SecretReleaseLog& operator=(const SecretReleaseLog&) = delete;

  /// Everything recorded so far, in order.
  [[nodiscard]] std::vector<Release> releases() const;

 private:
  friend class SecretBytes;
  /// Judges and wipes `wiped` bytes at `bytes`, then records `recorded` bytes from there.
  void note(SecretRelease how, std::size_t size, char* bytes, std::size_t wiped, std::size_t recorded);

  std::vector<std::string> watched_;
  std::vector<Release> releases_;
  SecretReleaseLog* previous_ = nullptr;
};

}  // namespace qvr::platform
