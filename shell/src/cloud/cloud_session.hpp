#pragma once
// The cloud session kept across runs: the cookie jar's long-lived cookies in "cloud-session.bin"
// of the data folder, encrypted with AES-256-GCM under the 32-byte key that the credential store
// keeps ("cookie-jar-key"). The file is the 12-byte nonce (fresh for every save), the ciphertext
// and the 16-byte tag; the plaintext is the cookie records as pretty JSON (two spaces, one line
// feed at the end). A file that does not decrypt or read is ignored silently; without a key the
// session lives in memory only.
//
// Saves run one at a time under one mutex and publish a whole snapshot by a rename from
// "cloud-session.tmp", so the last snapshot lands last and a reader never sees half a file. A save
// or a clear is on disk, the data folder's entries synced, once it returns: a power loss after a
// sign-out never brings the session back. Every operation here blocks (file I/O, encryption): run
// it on the blocking pool. The writes go through the `FileSystem` given, the machine's own by
// default.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cookie_jar.hpp"
#include "platform/file_system.hpp"
#include "platform/secret_bytes.hpp"

namespace qvr::shell::cloud {

/// Where the session lives and the key it is sealed with; shared by every save and clear.
class CloudSessionFile {
 public:
  /// `path` is "cloud-session.bin" of the data folder; no key: nothing is ever read or written.
  CloudSessionFile(std::filesystem::path path, std::optional<platform::SecretBytes> key,
                   std::shared_ptr<platform::FileSystem> file_system = platform::real_file_system());

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] bool has_key() const noexcept { return key_.has_value(); }

  /// The jar the file holds, its expired records dropped; an empty jar on any failure, silently,
  /// and at once for anything at the name but a regular file of at most 64 MiB (a FIFO is not
  /// waited on).
  [[nodiscard]] std::shared_ptr<platform::CookieJar> load(std::shared_ptr<platform::Clock> clock) const;
  /// Writes the jar's cookies that have an expiry still ahead; nothing without a key. Silent: true
  /// when the file now holds them, false without a key or when the write failed.
  bool save(platform::CookieJar& jar) const;
  /// Empties the jar, then deletes the file (a missing file is no failure). Silent: true when no
  /// file is left.
  bool clear(platform::CookieJar& jar) const;

 private:
  std::filesystem::path path_;
  std::optional<platform::SecretBytes> key_;
  std::shared_ptr<platform::FileSystem> file_system_;
  /// One save or clear at a time.
  mutable std::mutex mutex_;
};

/// The plaintext of a save: the records as pretty JSON with one line feed at the end.
[[nodiscard]] std::string cloud_session_plaintext(const std::vector<platform::CookieRecord>& records);
/// The records of a plaintext; nothing when it is not the expected JSON.
[[nodiscard]] std::optional<std::vector<platform::CookieRecord>> read_cloud_session_plaintext(std::string_view text);

}  // namespace qvr::shell::cloud
