/*
 * Builds the LOGIN7 message from a `LoginMessage` and finds the computer name that goes into it.
 * `encode` writes the fixed fields, then a table of offsets and lengths, then the data in the
 * table's order. `encoded_len` and `encode` describe one layout, so a change to either needs the
 * same change in the other. Text lengths and text bytes both come from `append_utf16le`, which
 * keeps the two in step.
 */
#include "tds/codec/login.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;
using qvr::platform::SecretBytes;

constexpr std::string_view kNameFailedFields[] = {"error"};
constexpr trace::EventDef kNameFailed{trace::Level::Error, "tesmark::tds::codec::login", "GetComputerNameW failed",
                                      kNameFailedFields, __FILE__, __LINE__};

// A sink for `append_utf16le` that counts bytes and stores none, so measuring follows the same
// conversion as writing.
struct Utf16Counter {
  std::size_t bytes = 0;
  void push_back(char) noexcept { ++bytes; }
};

void put_le(SecretBytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A secret's UTF-16LE bytes, scrambled when asked, in a secret buffer of their own.
SecretBytes utf16_secret(std::string_view utf8, bool scramble) {
  SecretBytes plain;
  append_utf16le(utf8, plain);
  if (!scramble) return plain;
  // Sizing up and back to zero makes room first, so the loop need not grow the buffer.
  SecretBytes scrambled;
  scrambled.resize(plain.size());
  scrambled.resize(0);
  for (const char c : plain.view()) {
    const auto b = static_cast<std::uint8_t>(c);
    // The two halves of the byte are swapped, then XORed with 0xA5: 'a' is 0x61, becomes 0x16,
    // then 0xB3. The length does not change.
    scrambled.push_back(static_cast<char>(static_cast<std::uint8_t>((b << 4) | (b >> 4)) ^ 0xA5));
  }
  return scrambled;
}

int system_host_name(char* name, std::size_t size) { return ::gethostname(name, size); }

}  // namespace

std::size_t utf16_length(std::string_view utf8) noexcept {
  Utf16Counter counter;
  append_utf16le(utf8, counter);
  // Two bytes make one unit, so a character above U+FFFF counts as two.
  return counter.bytes / 2;
}

std::string computer_name(int (*host_name)(char*, std::size_t)) {
  if (host_name == nullptr) host_name = system_host_name;
  char name[256] = {};
  // One byte less than the array is offered, so the last stays zero and `name` is terminated even
  // when the host name fills it.
  if (host_name(name, sizeof name - 1) != 0) {
    // The text is copied at once, before a later call can change `errno` or the buffer `strerror`
    // returns.
    const std::string error = std::strerror(errno);
    trace::emit_if_enabled(kNameFailed, std::string_view(error));
    return {};
  }
  std::string_view label(name);
  // Without a dot `find` gives npos and the whole name stays; "db01.example" becomes "db01".
  label = label.substr(0, label.find('.'));
  // At most 15 characters, never cutting one in two.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < label.size() && chars < 15; ++chars) {
    ++end;
    while (end < label.size() && (static_cast<std::uint8_t>(label[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(label.substr(0, end));
}

LoginMessage LoginMessage::create() {
  LoginMessage m;
  m.hostname = computer_name();
  return m;
}

// The flag bit 0x80 and the token change together; passing nullopt clears both.
void LoginMessage::set_integrated_security(std::optional<std::vector<std::uint8_t>> token) {
  if (token) option_flags_2 |= 0x80;
  else option_flags_2 &= 0x7F;
  integrated_security = std::move(token);
}

void LoginMessage::set_fed_auth_token(std::string_view token, bool echo,
                                      std::optional<std::array<std::uint8_t, 32>> nonce) {
  option_flags_3 |= 0x10;
  fed_auth = FedAuth{SecretBytes(token), echo, nonce};
}

std::size_t LoginMessage::encoded_len() const noexcept {
  // 94 is 36 bytes of fixed fields plus 58 bytes of table; the first text starts there.
  std::size_t n = 94;
  for (const std::string_view text : {std::string_view(hostname), std::string_view(user_name), password.view(),
                                      std::string_view(app_name), std::string_view(server_name),
                                      std::string_view(db_name)}) {
    n += 2 * utf16_length(text);
  }
  if (integrated_security) n += integrated_security->size();
  // The 15 bytes are the pointer (4), the feature id (1), its length (4), the options (1), the
  // token's length (4) and the closing 0xFF (1).
  if (fed_auth) n += 15 + 2 * utf16_length(fed_auth->token.view()) + (fed_auth->nonce ? 32 : 0);
  return n;
}

// Callable on an rvalue only, because it clears the password and the federated token at the end.
SecretBytes LoginMessage::encode() && {
  const std::size_t total = encoded_len();
  SecretBytes out;
  out.resize(total);  // the one allocation; the bytes are then written from the start
  out.resize(0);
  put_le(out, total, 4);
  put_le(out, tds_version, 4);
  put_le(out, packet_size, 4);
  put_le(out, client_prog_ver, 4);
  put_le(out, client_pid, 4);
  put_le(out, connection_id, 4);
  for (const std::uint8_t flags : {option_flags_1, option_flags_2, type_flags, option_flags_3}) {
    out.push_back(static_cast<char>(flags));
  }
  put_le(out, static_cast<std::uint32_t>(client_timezone), 4);
  put_le(out, client_lcid, 4);

  // The data follows the table in the table's order, so each entry's offset is known before the
  // data is written.
  const SecretBytes scrambled = utf16_secret(password.view(), true);
  std::size_t at = 94;
  // An entry holds a byte offset but a length in UTF-16 units. A host name "PC" gives offset 94
  // and length 2, and the next entry starts at 98.
  auto text_entry = [&](std::size_t units) {
    put_le(out, at, 2);
    put_le(out, units, 2);
    at += 2 * units;
  };
  text_entry(utf16_length(hostname));
  text_entry(utf16_length(user_name));
  text_entry(scrambled.size() / 2);
  text_entry(utf16_length(app_name));
  text_entry(utf16_length(server_name));
  const std::size_t sspi = integrated_security ? integrated_security->size() : 0;
  const std::size_t data_end = at + 2 * utf16_length(db_name) + sspi;
  // Extension: filled in below when there is one; it points behind all other data.
  put_le(out, fed_auth ? data_end : at, 2);
  // The length 4 covers only the pointer stored at `data_end`, not the feature data behind it.
  put_le(out, fed_auth ? 4 : 0, 2);
  text_entry(0);  // CltIntName
  text_entry(0);  // Language
  text_entry(utf16_length(db_name));
  for (const char c : {'\0', '\0', '\0', '\0', '\x2A', '\0'}) out.push_back(c);
  // This length is in bytes, not units, so `text_entry` cannot write it.
  put_le(out, at, 2);
  put_le(out, sspi, 2);
  at += sspi;
  text_entry(0);  // AtchDBFile
  text_entry(0);  // ChangePassword
  // These four bytes complete the 94 that the offsets above count from.
  put_le(out, 0, 4);

  append_utf16le(hostname, out);
  append_utf16le(user_name, out);
  out.append(scrambled.view());
  append_utf16le(app_name, out);
  append_utf16le(server_name, out);
  append_utf16le(db_name, out);
  if (integrated_security) {
    out.append(std::string_view(reinterpret_cast<const char*>(integrated_security->data()), sspi));
  }
  if (fed_auth) {
    const SecretBytes token = utf16_secret(fed_auth->token.view(), false);
    // The pointer names the byte right after its own four.
    put_le(out, data_end + 4, 4);
    out.push_back('\x02');
    // The length counts the options byte, the token's length field, the token and the nonce, but
    // not the closing 0xFF.
    put_le(out, 1 + 4 + token.size() + (fed_auth->nonce ? 32 : 0), 4);
    out.push_back(static_cast<char>(0x02 | (fed_auth->echo ? 0x01 : 0x00)));
    put_le(out, token.size(), 4);
    out.append(token.view());
    if (fed_auth->nonce) out.append(std::string_view(reinterpret_cast<const char*>(fed_auth->nonce->data()), 32));
    out.push_back('\xFF');
  }
  // An unchanged capacity shows that the buffer never grew, and the size shows that `encoded_len`
  // matched what was written.
  if (out.capacity() != total || out.size() != total) {
    std::fprintf(stderr, "%s\n",
                 "LOGIN7 encode buffer reallocated during encoding: a plaintext-equivalent password copy may have been "
                 "left in freed heap. `encoded_len()` under-reserved.");
    std::abort();
  }
  password.clear();
  if (fed_auth) fed_auth->token.clear();
  return out;
}

}  // namespace tesmark
