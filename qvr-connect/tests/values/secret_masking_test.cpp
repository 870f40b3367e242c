#include "values/secret_masking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace {

struct MaskCase {
  std::string_view text;
  std::string_view masked;
};

TEST(ConnectorSecretMasking, EdgeCases) {
  constexpr MaskCase kCases[] = {
      // The key keeps its case; the ";" and the settings after it stay.
      {"Driver={PostgreSQL};Server=db1;PWD=s3cr3t;Database=sales", "Driver={PostgreSQL};Server=db1;PWD=***;Database=sales"},
      {"PASSWORD=hunter2;UID=ann", "PASSWORD=***;UID=ann"},
      {"PassWord=a;SeCrEt=b;ToKeN=c;pWd=d", "PassWord=***;SeCrEt=***;ToKeN=***;pWd=***"},
      // In a URL query the value ends at "&", or at the end of the text.
      {"https://h.example/api?user=ann&token=abc123&page=2", "https://h.example/api?user=ann&token=***&page=2"},
      {"https://h.example/api?user=ann&token=abc123", "https://h.example/api?user=ann&token=***"},
      {"failed: password=abc is wrong", "failed: password=*** is wrong"},
      // Inside a longer word.
      {"https://h/?accesstoken=abc&x=1", "https://h/?accesstoken=***&x=1"},
      {"client_secret=xyz", "client_secret=***"},
      {"UserPassword=x;", "UserPassword=***;"},
      // A key followed directly by a delimiter, or by the end.
      {"PWD=;Server=s", "PWD=***;Server=s"},
      {"?token=&a=1", "?token=***&a=1"},
      {"password= x", "password=*** x"},
      {"secret=", "secret=***"},
      // A key inside a value is part of that value.
      {"password=pwd=x;y", "password=***;y"},
      {"pwd=a;token=b&secret=c d", "pwd=***;token=***&secret=*** d"},
      // Braced and quoted values are skipped to their closer, doubled closers inside.
      {"PWD={a;b};Server=s", "PWD=***;Server=s"},
      {"PWD={a}};b c&d};Server=s", "PWD=***;Server=s"},
      {"PWD={}", "PWD=***"},
      {"PWD={}};x", "PWD=***"},  // "}}" is a "}" inside the value, which then runs unclosed
      {"password='a b' and more", "password=*** and more"},
      {"password='it''s; here'&x=1", "password=***&x=1"},
      {"password=''", "password=***"},
      {"token={abc", "token=***"},  // never closed: the rest is the value
      {"token='abc; def", "token=***"},
      {"PWD={a}b;c", "PWD=***;c"},  // a malformed tail belongs to the value
      {"PWD=ab{c;d}", "PWD=***;d}"},  // an opener inside a bare value is a character of it
      // Non-ASCII values and texts.
      {"password=Grüße;Ort=Zürich", "password=***;Ort=Zürich"},
      {"token=名前&q=値", "token=***&q=値"},
      // No key: unchanged.
      {"", ""},
      {"Server=db1;UID=ann;Database=sales", "Server=db1;UID=ann;Database=sales"},
      {"Ünïcødé 名前=値; passwd=x pass word=y tokens=z secret:w pwd =v 😀", "Ünïcødé 名前=値; passwd=x pass word=y tokens=z secret:w pwd =v 😀"},
      {"password", "password"},
      {"passwor=", "passwor="},
  };
  for (const MaskCase& c : kCases) EXPECT_EQ(mask_secrets_in_text(c.text), c.masked) << c.text;
}

constexpr std::string_view kMaskingKeys[] = {"password=", "pwd=", "secret=", "token="};

// Independent of the code under test: lower the ASCII letters and search.
bool masking_text_has_key(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view key : kMaskingKeys)
    if (lower.find(key) != std::string::npos) return true;
  return false;
}

class MaskingTextMaker {
 public:
  explicit MaskingTextMaker(std::uint64_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  // 8 to 20 characters, with the delimiters, both closers and characters outside ASCII.
  std::string password() {
    static constexpr std::string_view kChars[] = {
        "a", "b", "Z", "q", "7", "0", ";", "&", " ", "}", "{", "'", "=", "%", "\"", "\\", "é", "名", "😀", "ß", "\t", "x",
        "k", "M", "3", "!", "#", "/", ":", "?"};
    std::string out;
    const std::size_t n = 8 + below(13);
    for (std::size_t i = 0; i < n; ++i) out += pick(kChars);
    return out;
  }

  // The password as a value: bare where it can be, else (or by chance) braced or quoted with the
  // closer doubled inside.
  std::string encoded(const std::string& password) {
    const bool bare_possible = password.find_first_of(" &;") == std::string::npos && password.front() != '{' &&
                               password.front() != '\'';
    const std::size_t form = bare_possible ? below(3) : 1 + below(2);
    if (form == 0) return password;
    const char opener = form == 1 ? '{' : '\'';
    const char closer = form == 1 ? '}' : '\'';
    std::string out(1, opener);
    for (char c : password) {
      out += c;
      if (c == closer) out += c;
    }
    out += closer;
    return out;
  }

  std::string key() {
    static constexpr std::string_view kPrefixes[] = {"", "", "", "x", "Access", "client_", "My"};
    std::string out(pick(kPrefixes));
    for (char c : pick(kMaskingKeys)) {
      if (c >= 'a' && c <= 'z' && below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
      out += c;
    }
    return out;
  }

  std::mt19937_64 random_;
};

// Connection strings (";"), URL queries ("&") and prose (" ") with one to three secrets among
// other settings: the masked text is exactly the text with each value as "***", so the password
// never shows and nothing else changes.
TEST(ConnectorSecretMasking, GeneratedTextsNeverShowThePassword) {
  static constexpr std::string_view kStringSettings[] = {
      "Server=db1.example", "Database=Lager", "UID=jörg", "Port=5432", "Driver={PostgreSQL Unicode}",
      "ApplicationName=Q R", "Ort=Zürich", "名前=値", "sslmode=require", ""};
  static constexpr std::string_view kQuerySettings[] = {
      "user=ann", "sslmode=verify-full", "q=a%20b", "page=2", "tz=Europe/Berlin", "x=", "名=値"};
  static constexpr std::string_view kWords[] = {"connection", "failed:", "FATAL", "for", "user", "\"ann\"", "über", "at"};
  MaskingTextMaker make(0x5ec7e7);
  for (int round = 0; round < 10'000; ++round) {
    const std::size_t style = make.below(3);
    const char delimiter = style == 0 ? ';' : style == 1 ? '&' : ' ';
    std::string text = style == 1 ? "https://db.example:8443/api/v1?" : style == 2 ? "server said: " : "";
    std::string expected = text;
    std::vector<std::string> passwords;
    const std::size_t pieces = 2 + make.below(6);
    const std::size_t secrets = 1 + make.below(3);
    std::vector<bool> secret_at(pieces, false);
    for (std::size_t s = 0; s < secrets; ++s) secret_at[make.below(pieces)] = true;
    for (std::size_t p = 0; p < pieces; ++p) {
      if (p != 0) {
        text += delimiter;
        expected += delimiter;
      }
      if (secret_at[p]) {
        const std::string key = make.key();
        passwords.push_back(make.password());
        text += key + make.encoded(passwords.back());
        expected += key + "***";
      } else {
        const std::string_view other =
            style == 0 ? make.pick(kStringSettings) : style == 1 ? make.pick(kQuerySettings) : make.pick(kWords);
        ASSERT_FALSE(masking_text_has_key(other));
        text += other;
        expected += other;
      }
    }
    const std::string masked = mask_secrets_in_text(text);
    ASSERT_EQ(masked, expected) << text;
    for (const std::string& password : passwords) ASSERT_EQ(masked.find(password), std::string::npos) << text;
  }
}

// Near misses of the keys, delimiters, closers and characters outside ASCII in any order: every
// text in which no key stands comes back unchanged.
TEST(ConnectorSecretMasking, GeneratedTextsWithoutAKeyComeBackUnchanged) {
  static constexpr std::string_view kFragments[] = {
      "pass", "word", "passwor", "pw", "d", "pwd", "secre", "t", "tok", "en", "toke", "n", "=", " =", ";", "&",
      " ", "{", "}", "}}", "'", "''", "é", "名", "😀", "\xFF", "PASS", "WORD", "Token", "SECRET", ":", "-", "_"};
  MaskingTextMaker make(0x70c3);
  int checked = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    const std::size_t n = make.below(25);
    for (std::size_t i = 0; i < n; ++i) text += make.pick(kFragments);
    if (masking_text_has_key(text)) continue;
    ++checked;
    ASSERT_EQ(mask_secrets_in_text(text), text);
  }
  EXPECT_GT(checked, 10'000);
}

}  // namespace
}  // namespace qvr::connect
