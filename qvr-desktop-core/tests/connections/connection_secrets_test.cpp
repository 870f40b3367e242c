// Connection passwords and the cloud session key in the credential store: entry names, the
// per-account scoping, and which stored keys are taken or replaced.
#include "qvr-desktop-core/connections/connection_secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "desktop/fake_library_host.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-testing/counting_tokens.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace connection_secrets_test {

using platform::SecretBytes;

using tabrix::core::test::CountingTokens;

/// A store that refuses every write with a text of its own; reads find nothing.
class RefusingStore final : public platform::CredentialStore {
 public:
  std::optional<SecretBytes> read(std::string_view, std::string_view) const override { return std::nullopt; }
  // Hands back a fixed text, so the tests can tell whether a caller passes it on unchanged or
  // wraps it.
  std::expected<void, std::string> write(std::string_view, std::string_view, const SecretBytes&) override {
    return std::unexpected(std::string("the keyring is locked"));
  }
  // Fails as well, so that delete_connection_secret meets a store error it has no result to report
  // through.
  std::expected<void, std::string> remove(std::string_view, std::string_view) override {
    return std::unexpected(std::string("the keyring is locked"));
  }
};

// Gives count consecutive byte values from first; bytes_from(100, 32) is 100 to 131. The bytes are
// appended one by one because a run from 0 begins with a null byte, which would end a C string at
// once.
std::string bytes_from(std::uint8_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

// Python's base64.b64encode(bytes(range(32))) and of bytes(range(100, 132)).
constexpr std::string_view kKeyFrom0 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// This spelling contains a '+', which the other key lacks, so the URL-safe case below can differ
// from it in that one character.
constexpr std::string_view kKeyFrom100 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// The last account is the largest 64-bit unsigned value: formatted as a signed number it would
// read -1. The names are the keys of stored passwords, so changing their form would leave existing
// entries unfound.
TEST(ConnectionSecrets, EntryNamesCarryTheIdAndTheAccountInDecimal) {
  EXPECT_EQ(connection_secret_entry("sales", 42), "connection:sales:42");
  EXPECT_EQ(connection_secret_entry("c1", 0), "connection:c1:0");
  EXPECT_EQ(connection_secret_entry("c-_1", 18446744073709551615u), "connection:c-_1:18446744073709551615");
}

// There is no fallback between accounts in either direction: a password stored for account 0 is
// not found for 42, nor one for 42 under 0.
TEST(ConnectionSecrets, APasswordBelongsToOneConnectionAndOneAccount) {
  auto store = platform::make_memory_credential_store();
  ASSERT_TRUE(write_connection_secret(*store, "c1", 0, SecretBytes("pw-anyone")));
  ASSERT_TRUE(write_connection_secret(*store, "c2", 42, SecretBytes("pw-ann")));

  EXPECT_EQ(read_connection_secret(*store, "c1", 0), SecretBytes("pw-anyone"));
  EXPECT_EQ(read_connection_secret(*store, "c1", 42), std::nullopt);
  EXPECT_EQ(read_connection_secret(*store, "c2", 0), std::nullopt);
  // Reads past the helper, straight from the store, to pin the service and entry name that
  // write_connection_secret really used.
  EXPECT_EQ(store->read(kCredentialService, "connection:c2:42"), SecretBytes("pw-ann"));
  EXPECT_EQ(store->read("another service", "connection:c2:42"), std::nullopt);

  // A second write to the same connection and account replaces the first.
  ASSERT_TRUE(write_connection_secret(*store, "c1", 0, SecretBytes("pw-new")));
  EXPECT_EQ(read_connection_secret(*store, "c1", 0), SecretBytes("pw-new"));
  // Removes one entry only; the password of c2 must still be there afterwards.
  delete_connection_secret(*store, "c1", 0);
  EXPECT_EQ(read_connection_secret(*store, "c1", 0), std::nullopt);
  EXPECT_EQ(read_connection_secret(*store, "c2", 42), SecretBytes("pw-ann"));
}

// delete_connection_secret reports nothing, so the check is that both calls return normally, even
// where the store answers remove with an error.
TEST(ConnectionSecrets, DeletingWhatWasNeverSetOrCannotBeReachedEndsQuietly) {
  auto store = platform::make_memory_credential_store();
  delete_connection_secret(*store, "never", 7);
  RefusingStore refusing;
  delete_connection_secret(refusing, "never", 7);
  EXPECT_EQ(read_connection_secret(*store, "never", 7), std::nullopt);
}

// The error is the store's text with nothing added: no connection id, no prefix and above all not
// the password.
TEST(ConnectionSecrets, AWriteTheStoreRefusesGivesItsTextAlone) {
  RefusingStore refusing;
  auto written = write_connection_secret(refusing, "c1", 3, SecretBytes("hunter2"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the keyring is locked");
}

// 32 bytes take 43 base64 characters and one '='. Those 43 characters carry 258 bits, so the last
// has two spare bits that must be zero: 'M' (12) leaves them clear, while 'N' (13) sets one and is
// refused. Length alone does not decide either, since 44 'A's without padding are 33 bytes.
TEST(CookieKey, AStoredKeyIsTakenOnlyInItsOneSpelling) {
  struct Case {
    const char* what;
    // nullopt writes no entry at all, while "" writes an entry that is empty; both lead to a new
    // key.
    std::optional<std::string> stored;
    // True means the stored key comes back and its entry stays as it was; false means a new key is
    // drawn and written over whatever was there.
    bool kept;
  } cases[] = {
      {"no entry", std::nullopt, false},
      {"32 bytes, canonical", std::string(kKeyFrom100), true},
      {"32 bytes without the padding", std::string(kKeyFrom100.substr(0, 43)), false},
      {"16 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", false},
      {"33 bytes", std::string(44, 'A'), false},
      {"bits past the last byte", std::string(kKeyFrom100.substr(0, 42)) + "N=", false},
      {"the URL-safe alphabet", "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM=", false},
      {"a line break inside", std::string(kKeyFrom100.substr(0, 20)) + "\n" + std::string(kKeyFrom100.substr(20)), false},
      {"two paddings", std::string(kKeyFrom100.substr(0, 42)) + "==", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto store = platform::make_memory_credential_store();
    if (c.stored) {
      ASSERT_TRUE(store->write(kCredentialService, kCookieKeyEntry, SecretBytes(*c.stored)));
    }
    // Drawn bytes start at 0 and the stored key's at 100, so the result shows which of the two
    // sources it came from.
    CountingTokens tokens(0);
    auto key = load_or_create_cookie_key(*store, tokens);
    // An entry that can't be used is no error: the caller gets a key in every case.
    ASSERT_TRUE(key) << c.what;
    if (c.kept) {
      EXPECT_EQ(key->view(), bytes_from(100, 32)) << c.what;
      EXPECT_EQ(tokens.draws, 0) << c.what;
      EXPECT_EQ(store->read(kCredentialService, kCookieKeyEntry)->view(), *c.stored) << c.what;
    } else {
      EXPECT_EQ(key->view(), bytes_from(0, 32)) << c.what;
      EXPECT_EQ(tokens.draws, 1) << c.what;
      EXPECT_EQ(store->read(kCredentialService, kCookieKeyEntry)->view(), kKeyFrom0) << c.what;
    }
  }
}

// The draw count staying at 1 proves that the second call read the stored entry and did not make a
// key again.
TEST(CookieKey, TheNextCallReturnsTheKeyTheFirstStored) {
  auto store = platform::make_memory_credential_store();
  CountingTokens tokens(0);
  auto first = load_or_create_cookie_key(*store, tokens);
  auto second = load_or_create_cookie_key(*store, tokens);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), kCookieKeyBytes);
  EXPECT_EQ(tokens.draws, 1);
}

// A key handed out without being stored would be a different one on the next call. Two draws for
// two calls show that the refused key is not remembered in between either.
TEST(CookieKey, AKeyThatCannotBeStoredIsNotHandedOut) {
  RefusingStore refusing;
  CountingTokens tokens(0);
  EXPECT_EQ(load_or_create_cookie_key(refusing, tokens), std::nullopt);
  EXPECT_EQ(load_or_create_cookie_key(refusing, tokens), std::nullopt);
  EXPECT_EQ(tokens.draws, 2);
}

// The order of the scopes matters: made and releases are declared outside the block so they
// outlive the log, and the key handed back is still held when the releases are copied.
TEST(CookieKey, NoBufferItPassedThroughKeepsTheKey) {
  const std::string key = bytes_from(0, 32);
  std::optional<SecretBytes> made;
  std::vector<platform::SecretReleaseLog::Release> releases;
  {
    // Watches the raw bytes and their base64 spelling, because the key exists in both forms on its
    // way into the store.
    platform::SecretReleaseLog log({key, std::string(kKeyFrom0)});
    auto store = platform::make_memory_credential_store();
    CountingTokens tokens(0);
    made = load_or_create_cookie_key(*store, tokens);
    // Destroys the store while the log is still watching, so that the copy it kept is among the
    // releases.
    store.reset();
    releases = log.releases();
  }
  ASSERT_TRUE(made);
  EXPECT_EQ(made->view(), key);
  ASSERT_FALSE(releases.empty());
  for (const auto& release : releases) {
    // As many zero bytes as there are bytes means the whole buffer was cleared.
    EXPECT_EQ(std::ranges::count(release.after, '\0'), static_cast<std::ptrdiff_t>(release.after.size()));
  }
  // Without this the loop above could pass on buffers that never held the key.
  EXPECT_TRUE(std::ranges::any_of(releases, [](const auto& r) { return r.held_watched; }));
}

// The limit counts bytes: 127 letters and an "é" are 128 characters but 129 bytes in UTF-8, and
// are refused. Ids of nothing but white space are refused too, including the wide space U+3000,
// yet " pg " is taken and keeps its spaces, as an entry separate from "pg".
TEST(SecretSet, TheIdIsCheckedThenTheSecretGoesToTheSignedInAccountsEntry) {
  tabrix::core::test::TempFolder folder;
  const auto state =
      DesktopState::open({folder.path(), "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
  auto store = platform::make_memory_credential_store();
  const struct {
    std::string id;
    bool stored;
  } cases[] = {
      {std::string(128, 'c'), true}, {"pg", true},   {" pg ", true},           {std::string(129, 'c'), false},
      {"", false},                   {"   ", false}, {"\t\n\u3000", false}, {std::string(127, 'c') + "é", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The secret is built from the id, so a row can't pass by finding a password another row
    // stored.
    const auto set = store_connection_secret(*state, *store, c.id, SecretBytes("pw-" + c.id));
    if (c.stored) {
      EXPECT_TRUE(set);
      EXPECT_EQ(read_connection_secret(*store, c.id, 0), SecretBytes("pw-" + c.id));
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), (qvr::connect::CmdError{"badRequest", "bad connection id", std::nullopt, std::nullopt,
                                                     std::nullopt}));
      EXPECT_EQ(read_connection_secret(*store, c.id, 0), std::nullopt);
    }
  }

  // Nobody was signed in until now, which is why the rows were stored under account 0. The
  // identity is looked up at the time of the call, so the same state now writes to account 42.
  state->identity_set(tabrix::core::Identity{42, "Ann", {}});
  ASSERT_TRUE(store_connection_secret(*state, *store, "pg", SecretBytes("ann's")));
  EXPECT_EQ(read_connection_secret(*store, "pg", 42), SecretBytes("ann's"));
  EXPECT_EQ(read_connection_secret(*store, "pg", 0), SecretBytes("pw-pg")) << "another account's entry stays";

  // Here the store's text becomes the message of a command error with the code "keychain".
  RefusingStore refusing;
  EXPECT_EQ(store_connection_secret(*state, refusing, "pg", SecretBytes("x")).error(),
            (qvr::connect::CmdError{"keychain", "the keyring is locked", std::nullopt, std::nullopt, std::nullopt}));
}

// Covers three ends of the call: stored, refused by the store, and refused for its empty id before
// any store is used.
TEST(SecretSet, TheSecretIsWipedOnEveryPath) {
  tabrix::core::test::TempFolder folder;
  const auto state =
      DesktopState::open({folder.path(), "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
  RefusingStore refusing;
  std::vector<platform::SecretReleaseLog::Release> releases;
  {
    platform::SecretReleaseLog log({"s3cret-pass"});
    auto store = platform::make_memory_credential_store();
    EXPECT_TRUE(store_connection_secret(*state, *store, "pg", SecretBytes("s3cret-pass")));
    EXPECT_FALSE(store_connection_secret(*state, refusing, "pg", SecretBytes("s3cret-pass")));
    EXPECT_FALSE(store_connection_secret(*state, *store, "", SecretBytes("s3cret-pass")));
    store.reset();
    releases = log.releases();
  }
  // A lower bound, because further copies are allowed as long as they are cleared too, which the
  // loop below checks.
  EXPECT_GE(std::ranges::count_if(releases, [](const auto& r) { return r.held_watched; }), 4)
      << "the three handed in and the one the store kept";
  for (const auto& release : releases) {
    EXPECT_EQ(std::ranges::count(release.after, '\0'), static_cast<std::ptrdiff_t>(release.after.size()));
  }
}

}  // namespace connection_secrets_test
}  // namespace qvr::desktop
