/*
 * Writes and reads the prelogin message: a table of 5-byte entries (token, offset, length) closed
 * by 0xFF, then the data the entries point to. Offsets count from the start of the message.
 * `encode` collects the data first, since the offsets depend on how many options there are.
 * `decode` follows the table and checks each option's bytes against the payload before reading
 * them.
 */
#include "tesmark/tds/codec/prelogin.hpp"

#include <charconv>

namespace tesmark {
namespace {

// Reverses the GUID's first three fields, of 4, 2 and 2 bytes. The order is its own inverse, so
// `encode` and `decode` share it.
constexpr std::array<int, 8> kMicrosoftGuidOrder{3, 2, 1, 0, 5, 4, 7, 6};

// Highest byte first: 0x1234 in 2 bytes gives 12 34.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

TdsError prelogin_short() { return TdsError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    // Stays 0 for a byte that cannot start a sequence.
    std::size_t need = 0;
    // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= bytes.size()) { ok = false; break; }
      const std::uint8_t c = bytes[j];
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // `j` is at the first byte that did not fit, which is then looked at afresh: E2 82 41 gives
      // one U+FFFD and then 'A'.
      i = need > 0 ? std::max(j, i + 1) : i + 1;
    }
  }
  return out;
}

}  // namespace

std::string_view encryption_mode_name(EncryptionMode mode) noexcept {
  switch (mode) {
    case EncryptionMode::Off: return "Off";
    case EncryptionMode::On: return "On";
    case EncryptionMode::NotSupported: return "NotSupported";
    case EncryptionMode::Required: return "Required";
    case EncryptionMode::Strict: return "Strict";
  }
  return "";
}

// Packs up to six dotted parts, the first in the lowest byte: "1.2.3" gives 0x030201.
std::uint64_t driver_version(std::string_view text) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 6 && !text.empty(); ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    // A part must be a number to its very end; an empty part or one like "3-beta" counts as 0.
    if (std::from_chars(part.data(), part.data() + part.size(), n).ec != std::errc{} ||
        std::from_chars(part.data(), part.data() + part.size(), n).ptr != part.data() + part.size()) {
      n = 0;
    }
    value |= n << (8 * i);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return value;
}

std::expected<void, TdsError> PreloginMessage::encode(std::vector<std::uint8_t>& out) const {
  struct Option {
    std::uint8_t token;
    std::size_t length;
  };
  std::vector<Option> options;
  std::vector<std::uint8_t> data;
  data.reserve(512);
  // The length is what `data` has grown by since `before`, so `at` must be taken anew ahead of
  // each option.
  auto add = [&](std::uint8_t token, std::size_t before) { options.push_back({token, data.size() - before}); };
  std::size_t at = data.size();
  put_be(data, version, 4);
  put_be(data, subbuild, 2);
  add(0x00, at);
  at = data.size();
  // Strict is sent as 0x03, the other modes as their own values.
  data.push_back(encryption == EncryptionMode::Strict ? 0x03 : static_cast<std::uint8_t>(encryption));
  add(0x01, at);
  at = data.size();
  if (instance_name) data.insert(data.end(), instance_name->begin(), instance_name->end());
  // The closing zero is written even without a name, so the option is at least one byte long.
  data.push_back(0x00);
  add(0x02, at);
  at = data.size();
  put_be(data, thread_id, 4);
  add(0x03, at);
  at = data.size();
  data.push_back(mars ? 0x01 : 0x00);
  add(0x04, at);
  if (activity_id) {
    at = data.size();
    for (const int i : kMicrosoftGuidOrder) data.push_back(activity_id->guid[static_cast<std::size_t>(i)]);
    data.insert(data.end(), activity_id->guid.begin() + 8, activity_id->guid.end());
    // The sequence goes lowest byte first, unlike the version and thread id above.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(activity_id->sequence >> (8 * i)));
    add(0x05, at);
  }
  if (fed_auth_required) {
    at = data.size();
    data.push_back(0x01);
    add(0x06, at);
  }
  // Data starts behind the table and its 0xFF. Five options give 5 * 5 + 1 = 26; the version takes
  // 6 bytes, so the next option is at 32.
  std::size_t offset = 5 * options.size() + 1;
  for (const Option& o : options) {
    out.push_back(o.token);
    put_be(out, offset, 2);
    put_be(out, o.length, 2);
    offset += o.length;
  }
  out.push_back(0xFF);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

// Options may come in any order. A repeated one replaces the earlier value, and an absent one
// leaves the member's default.
std::expected<PreloginMessage, TdsError> PreloginMessage::decode(std::span<const std::uint8_t> payload) {
  PreloginMessage m;
  const std::size_t size = payload.size();
  // Does no bounds check; callers must first know that the bytes are there.
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | payload[at + static_cast<std::size_t>(i)];
    return v;
  };
  for (std::size_t cursor = 0;; cursor += 5) {
    // Only 0xFF ends the table, so a payload that runs out before it is an error.
    if (cursor >= size) return std::unexpected(prelogin_short());
    const std::uint8_t token = payload[cursor];
    if (token == 0xFF) return m;
    if (cursor + 5 > size) return std::unexpected(prelogin_short());
    const std::size_t offset = be(cursor + 1, 2);
    const std::size_t length = be(cursor + 3, 2);
    if (token > 0x07) return std::unexpected(TdsError::protocol(fmt::format("unsupported prelogin token: {}", token)));
    // Testing `offset` first keeps the subtraction from wrapping.
    auto fits = [&](std::size_t n) { return offset <= size && n <= size - offset; };
    switch (token) {
      case 0x00:
        if (!fits(6)) return std::unexpected(prelogin_short());
        m.version = static_cast<std::uint32_t>(be(offset, 4));
        m.subbuild = static_cast<std::uint16_t>(be(offset + 4, 2));
        break;
      case 0x01: {
        if (!fits(1)) return std::unexpected(prelogin_short());
        const std::uint8_t value = payload[offset];
        if (value > 0x04) return std::unexpected(TdsError::protocol(fmt::format("invalid encryption value: {}", value)));
        m.encryption = static_cast<EncryptionMode>(value);
        break;
      }
      case 0x02: {
        // The name runs to its zero byte, which must lie within the payload.
        std::size_t end = offset;
        while (end < size && payload[end] != 0x00) ++end;
        if (end >= size) return std::unexpected(prelogin_short());
        // A lone zero means no name, which is how `encode` writes an absent one.
        if (end == offset) m.instance_name.reset();
        else m.instance_name = utf8_lossy(payload.subspan(offset, end - offset));
        break;
      }
      case 0x03:
        // An empty thread id is accepted as 0 and its offset is not looked at.
        if (length == 0) m.thread_id = 0;
        else if (length == 4) {
          if (!fits(4)) return std::unexpected(prelogin_short());
          m.thread_id = static_cast<std::uint32_t>(be(offset, 4));
        } else {
          return std::unexpected(TdsError::protocol(fmt::format("prelogin: invalid threadid length: {}", length)));
        }
        break;
      case 0x04:
        if (!fits(1)) return std::unexpected(prelogin_short());
        m.mars = payload[offset] != 0x00;
        break;
      case 0x05: {
        // 16 bytes of GUID and 4 of sequence.
        if (!fits(20)) return std::unexpected(prelogin_short());
        ActivityId id;
        for (std::size_t i = 0; i < 8; ++i) id.guid[static_cast<std::size_t>(kMicrosoftGuidOrder[i])] = payload[offset + i];
        for (std::size_t i = 8; i < 16; ++i) id.guid[i] = payload[offset + i];
        for (std::size_t i = 0; i < 4; ++i) id.sequence |= std::uint32_t{payload[offset + 16 + i]} << (8 * i);
        m.activity_id = id;
        break;
      }
      case 0x06:
        if (!fits(1)) return std::unexpected(prelogin_short());
        m.fed_auth_required = payload[offset] != 0x00;
        break;
      case 0x07: {
        if (!fits(32)) return std::unexpected(prelogin_short());
        std::array<std::uint8_t, 32> nonce{};
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), 32, nonce.begin());
        m.nonce = nonce;
        break;
      }
      default: break;
    }
  }
}

}  // namespace tesmark
