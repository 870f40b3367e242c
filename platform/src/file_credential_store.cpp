// The file store's document: {"entries":[{"service":…,"account":…,"secret":…},…]}, in the order the
// entries were first written. Every byte of it that passes through memory (the file's bytes, the
// parser's and the document's allocations, the written text) is wiped when let go of.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_replace.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_system.hpp"
#include "platform/regular_file.hpp"

namespace qvr::platform {

namespace {

constexpr std::string_view kCredentialFileName = "credentials.json";
// One fixed name is enough, because `save` runs only under the exclusive folder lock and no two
// writers use it at once.
constexpr std::string_view kCredentialTempName = "credentials.json.tmp";

// Boost.JSON may give back a block with another alignment than it asked for it with (a key's text
// is asked for at 1 and given back at 16), so every alignment the default one covers takes the
// plain operator new and delete, and only a larger one the aligned pair.
class WipingResource final : public boost::json::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    // The wipe has to come before the delete, after which the block is the heap's again and may
    // not be touched.
    wipe_secret(p, bytes);
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p);
      return;
    }
    ::operator delete(p, std::align_val_t(alignment));
  }
  // Only the very same object counts as equal, so Boost.JSON does not move a block from one
  // resource's storage into another's.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// A lock on the folder itself (flock), so that changes of two processes, each a read, an edit and
// a write of the whole file, never lose one another's entry.
class FolderLock {
 public:
  // `how` is LOCK_SH or LOCK_EX, and the call waits until the lock is granted. The folder must
  // already exist. A failure does not throw: the caller has to ask held() and can then read
  // error().
  FolderLock(const std::filesystem::path& folder, int how) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this object is gone.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, how) != 0) {
      // A signal that interrupts the wait is no failure, so the lock is asked for again.
      if (errno == EINTR) continue;
      // Saved before the close, which may itself change errno.
      error_ = errno;
      ::close(std::exchange(fd_, -1));
      return;
    }
  }
  // A copy would close the same descriptor a second time.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    // Closing the descriptor is what releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int error() const noexcept { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

struct CredentialEntry {
  std::string service;
  std::string account;
  SecretBytes secret;
};

class FileCredentialStore final : public CredentialStore {
 public:
  FileCredentialStore(std::filesystem::path folder, std::shared_ptr<FileSystem> file_system)
      : folder_(std::move(folder)),
        file_(folder_ / kCredentialFileName),
        file_system_(file_system ? std::move(file_system) : real_file_system()) {}

  // Every failure, from a missing folder to a file that does not parse, reads as no entry here,
  // while `write` and `remove` report theirs.
  std::optional<SecretBytes> read(std::string_view service, std::string_view entry) const override {
    std::lock_guard lock(mutex_);
    // A shared lock lets several processes read at once and keeps them apart from a writer, which
    // takes the exclusive one.
    const FolderLock folder(folder_, LOCK_SH);
    if (!folder.held()) return std::nullopt;
    auto entries = load();
    if (!entries) return std::nullopt;
    for (CredentialEntry& e : *entries) {
      // `entries` is this call's own decoded copy, so the secret can be moved out of it.
      if (e.service == service && e.account == entry) return std::move(e.secret);
    }
    return std::nullopt;
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                         const SecretBytes& secret) override {
    std::lock_guard lock(mutex_);
    // Comes before the lock, since FolderLock opens the folder and cannot do so until it exists.
    if (auto prepared = prepare_folder(); !prepared) return prepared;
    const FolderLock folder(folder_, LOCK_EX);
    if (!folder.held()) return std::unexpected(failure("its folder cannot be locked", folder.error()));
    auto entries = load();
    // A file that cannot be read or parsed stops the change here; saving a fresh list over it
    // would lose the entries it holds.
    if (!entries) return std::unexpected(std::move(entries.error()));
    bool replaced = false;
    // The loop does not stop at the first match, so if the file lists a pair twice, both copies
    // get the new secret.
    for (CredentialEntry& e : *entries) {
      if (e.service == service && e.account == entry) {
        e.secret = secret.clone();
        replaced = true;
      }
    }
    if (!replaced) entries->push_back({std::string(service), std::string(entry), secret.clone()});
    return save(*entries);
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    std::lock_guard lock(mutex_);
    std::error_code absent;
    // A folder that is surely absent holds nothing to remove, and returning here avoids creating
    // it just for that. If the question itself fails, the work goes on and the steps below report
    // the error.
    if (!std::filesystem::exists(folder_, absent) && !absent) return {};
    if (auto prepared = prepare_folder(); !prepared) return prepared;
    const FolderLock folder(folder_, LOCK_EX);
    if (!folder.held()) return std::unexpected(failure("its folder cannot be locked", folder.error()));
    auto entries = load();
    if (!entries) return std::unexpected(std::move(entries.error()));
    const auto gone = std::erase_if(*entries, [&](const CredentialEntry& e) {
      return e.service == service && e.account == entry;
    });
    // With nothing removed the file is left as it is, not rewritten.
    if (gone == 0) return {};
    return save(*entries);
  }

 private:
  [[nodiscard]] std::string failure(std::string_view what, int err) const {
    return fmt::format("the credential file {}: {}: {}", file_.string(), what, regular_file_error_text(err));
  }

  // The entries of the file; none when there is no file yet.
  [[nodiscard]] std::expected<std::vector<CredentialEntry>, std::string> load() const {
    // With O_NOFOLLOW, a symbolic link in the file's place makes the open fail instead of being
    // followed.
    auto opened = open_regular_file(*file_system_, file_, O_NOFOLLOW);
    if (!opened) {
      if (opened.error() == ENOENT) return std::vector<CredentialEntry>{};
      return std::unexpected(failure("cannot be opened", opened.error()));
    }
    SecretBytes text;
    char chunk[16384];
    for (;;) {
      // The bytes gathered so far are the next offset: after a first full chunk, reading goes on
      // at 16384. A short read is fine, and only 0 means the end of the file.
      auto n = file_system_->read_at(opened->fd, text.size(), chunk);
      if (!n || *n == 0) {
        // The buffer on the stack has held secrets, so it is wiped on both ways out, at the end of
        // the file and on an error.
        wipe_secret(chunk, sizeof chunk);
        (void)file_system_->close(opened->fd);
        if (!n) return std::unexpected(failure("cannot be read", n.error()));
        break;
      }
      text.append(std::string_view(chunk, *n));
    }
    // A file that exists but is empty is an error, unlike a missing one: the parser reports its
    // text as incomplete.
    return decode(text);
  }

  [[nodiscard]] std::expected<std::vector<CredentialEntry>, std::string> decode(const SecretBytes& text) const {
    const boost::json::storage_ptr storage = boost::json::make_shared_resource<WipingResource>();
    boost::json::parse_options options;
    // A secret is any bytes, not always UTF-8. Without this option, a file that `encode` wrote
    // with such a secret could not be read back.
    options.allow_invalid_utf8 = true;
    boost::json::parser parser(storage, options);
    // The constructor's storage serves only the parser's temporary memory, while this call sets
    // the storage of the document. Without it the document would use the default storage, and its
    // blocks would be freed unwiped.
    parser.reset(storage);
    boost::system::error_code ec;
    parser.write(text.view().data(), text.size(), ec);
    if (ec)
      return std::unexpected(fmt::format("the credential file {} does not read: {}", file_.string(), ec.message()));
    const boost::json::value document = parser.release();
    const std::string not_ours = fmt::format("the credential file {} is not a list of entries", file_.string());
    const auto* root = document.if_object();
    const boost::json::value* list = root != nullptr ? root->if_contains("entries") : nullptr;
    if (list == nullptr || !list->is_array()) return std::unexpected(not_ours);
    std::vector<CredentialEntry> entries;
    for (const boost::json::value& item : list->get_array()) {
      const auto* fields = item.if_object();
      // One malformed item refuses the whole file. Were it skipped, the next `write` would save
      // the list without it.
      if (fields == nullptr) return std::unexpected(not_ours);
      const boost::json::value* service = fields->if_contains("service");
      const boost::json::value* account = fields->if_contains("account");
      const boost::json::value* secret = fields->if_contains("secret");
      if (service == nullptr || account == nullptr || secret == nullptr || !service->is_string() ||
          !account->is_string() || !secret->is_string())
        return std::unexpected(not_ours);
      // The length is passed along with the pointer below, so a zero byte inside a secret does not
      // cut it short.
      const boost::json::string& bytes = secret->get_string();
      entries.push_back({std::string(service->get_string()), std::string(account->get_string()),
                         SecretBytes(std::string_view(bytes.data(), bytes.size()))});
    }
    return entries;
  }

  [[nodiscard]] SecretBytes encode(const std::vector<CredentialEntry>& entries) const {
    // The containers below all share this one storage, so moving an item into the list and the
    // list into the root hands blocks over instead of copying them, and each block is wiped when
    // freed.
    const boost::json::storage_ptr storage = boost::json::make_shared_resource<WipingResource>();
    boost::json::array list(storage);
    for (const CredentialEntry& e : entries) {
      boost::json::object item(storage);
      item.emplace("service", e.service);
      item.emplace("account", e.account);
      const boost::json::string_view secret(e.secret.view().data(), e.secret.size());
      // Built on the wiping storage explicitly, so that the document's copy of the secret lies in
      // memory that gets wiped.
      item.emplace("secret", boost::json::string(secret, storage));
      list.emplace_back(std::move(item));
    }
    boost::json::object root(storage);
    root.emplace("entries", std::move(list));
    const boost::json::value document(std::move(root));
    boost::json::serializer writer;
    // The writer keeps only a pointer, so `document` has to outlive the loop below.
    writer.reset(&document);
    SecretBytes text;
    char chunk[16384];
    // Each read fills at most one chunk and returns a view into it, so the piece must be appended
    // before the next round overwrites it.
    while (!writer.done()) {
      const auto out = writer.read(chunk, sizeof chunk);
      text.append(std::string_view(out.data(), out.size()));
    }
    wipe_secret(chunk, sizeof chunk);
    return text;
  }

  // The folder is this user's alone, made so or tightened to it, before a secret is written in it.
  // A folder made here is synced into its parent: else a power loss could take the folder, and the
  // secrets the file in it holds, with it.
  [[nodiscard]] std::expected<void, std::string> prepare_folder() const {
    // Empty when the folder is a single relative name such as "store"; then there is no parent to
    // make or to sync.
    const std::filesystem::path parent = folder_.parent_path();
    // Follows the folder each step is working on, so that the error text names the one that
    // failed.
    std::filesystem::path unmade;
    int err = parent.empty() ? 0 : make_durable_folders(*file_system_, parent, unmade);
    if (err == 0) {
      unmade = folder_;
      err = file_system_->make_folder(folder_, 0700);
      if (err == 0 && !parent.empty()) {
        unmade = parent;
        err = file_system_->sync_folder(parent);
      }
    }
    // EEXIST only says that something of this name is there already; the stat below finds out
    // whether it is a folder.
    if (err != 0 && err != EEXIST)
      return std::unexpected(fmt::format("the folder {} of the credential file cannot be made: {}", unmade.string(),
                                         std::strerror(err)));
    struct stat st{};
    if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(fmt::format("the folder {} of the credential file is no folder", folder_.string()));
    // Only the nine permission bits are compared, so a folder found at 0755 is tightened to 0700
    // and one already at 0700 is left untouched.
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
      return std::unexpected(fmt::format("the folder {} of the credential file cannot be made private: {}",
                                         folder_.string(), std::strerror(errno)));
    return {};
  }

  // The caller must hold `mutex_` and the exclusive folder lock from before its `load`, or another
  // change made in between would be overwritten.
  [[nodiscard]] std::expected<void, std::string> save(const std::vector<CredentialEntry>& entries) const {
    const SecretBytes text = encode(entries);
    AtomicReplaceOptions options;
    // The file can be read and written by its owner alone.
    options.mode = 0600;
    // Borrowed for this call only; the store's shared pointer keeps the file system alive.
    options.file_system = file_system_.get();
    auto replaced = atomic_replace(file_, folder_ / kCredentialTempName, text.view(), options);
    if (!replaced)
      return std::unexpected(fmt::format("the credential file {} cannot be written: {}: {}", file_.string(),
                                         replaced.error().path.string(), replaced.error().error.message()));
    return {};
  }

  std::filesystem::path folder_;
  // Initialised from `folder_`, so it must stay declared after it.
  std::filesystem::path file_;
  std::shared_ptr<FileSystem> file_system_;
  // A change reads, edits and writes the whole file: one at a time among this store's threads, and
  // (the folder's lock) among processes.
  mutable std::mutex mutex_;
};

}  // namespace

std::filesystem::path credential_file_path(const std::filesystem::path& folder) {
  // Joined the same way as the store's own `file_`, so the notice from `choose_credential_store`
  // names the file really used.
  return folder / kCredentialFileName;
}

std::shared_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& folder,
                                                            std::shared_ptr<FileSystem> file_system) {
  return std::make_shared<FileCredentialStore>(folder, std::move(file_system));
}

}  // namespace qvr::platform
