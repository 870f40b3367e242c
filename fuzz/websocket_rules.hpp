#pragma once
// A strict reader of the WebSocket protocol (RFC 6455), written apart from the library the
// WebSocket targets run, so that what the library reads is held to the protocol's text rather than
// to its own reading: the handshake's accept value, UTF-8 as the Unicode tables define it, the close
// codes an endpoint may send, and the frames one end sends the other, read into the messages an
// endpoint shows, the pings it must answer and the close it must send.
//
// Where the protocol leaves a choice (close codes registered after it, or none at all) the reader
// says so, and the targets take either outcome.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/websocket.hpp"

namespace tabrix::fuzz::ws {

/// What RFC 6455 appends to a client's key before hashing it.
inline constexpr std::string_view kKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/// The "Sec-WebSocket-Accept" value that answers `key`: base64 of the SHA-1 of key and GUID.
inline std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kKeyGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr) == 1);
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

/// How many bytes `text` decodes to as canonical base64 (padded, no space, unused bits zero); none
/// when it is not that.
inline std::optional<std::size_t> base64_size(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i)
    if (alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
  if (pad > 0) {
    const std::size_t last = alphabet.find(text[text.size() - 1 - pad]);
    if ((last & (pad == 1 ? 0x03 : 0x0F)) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 - pad;
}

/// Whether `text` is the value a client's key must be: base64 of 16 bytes.
inline bool is_client_key(std::string_view text) { return base64_size(text) == 16; }

enum class Utf8 : std::uint8_t {
  whole,    ///< every sequence complete and well formed
  cut,      ///< well formed so far, the last sequence cut short
  invalid,  ///< a sequence no continuation can mend
};

/// `text` against the Unicode standard's table of well-formed UTF-8 byte sequences.
inline Utf8 utf8_state(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return Utf8::invalid;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k == text.size()) return Utf8::cut;
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return Utf8::invalid;
    }
    i += extra + 1;
  }
  return Utf8::whole;
}

inline bool is_utf8(std::string_view text) { return utf8_state(text) == Utf8::whole; }

enum class CodeRule : std::uint8_t { allowed, refused, either };

/// Whether a close frame may carry `code`: the protocol's own codes and the ranges it gives
/// libraries and applications are allowed; below 1000, 1004 to 1006, 1015 and the unassigned
/// 1016 to 2999 are refused. 1012 to 1014 were registered after the protocol, and it says nothing
/// of codes from 5000: an endpoint may take or refuse those.
inline CodeRule close_code_rule(std::uint16_t code) {
  if (code < 1000 || (code >= 1004 && code <= 1006) || code == 1015 || (code >= 1016 && code <= 2999))
    return CodeRule::refused;
  if ((code >= 1012 && code <= 1014) || code >= 5000) return CodeRule::either;
  return CodeRule::allowed;
}

/// One frame's head as the protocol lays it out.
struct FrameHead {
  bool fin = false;
  unsigned rsv = 0;  ///< the three reserved bits
  unsigned opcode = 0;
  bool masked = false;
  bool canonical = true;  ///< the length in the shortest of its three forms
  std::uint64_t length = 0;
  std::size_t size = 0;  ///< of the head, key included
  unsigned char key[4] = {0, 0, 0, 0};
};

/// The head of the frame at the start of `bytes`; none while it is cut short.
inline std::optional<FrameHead> frame_head(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  FrameHead h;
  h.fin = (byte(0) & 0x80) != 0;
  h.rsv = (byte(0) >> 4) & 0x07;
  h.opcode = byte(0) & 0x0F;
  h.masked = (byte(1) & 0x80) != 0;
  const unsigned short_length = byte(1) & 0x7F;
  const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return std::nullopt;
  h.length = short_length;
  if (extended != 0) {
    h.length = 0;
    for (std::size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | byte(2 + i);
    h.canonical = extended == 2 ? h.length >= 126 : h.length > 0xFFFF;
  }
  if (h.masked)
    for (std::size_t i = 0; i < 4; ++i) h.key[i] = byte(2 + extended + i);
  return h;
}

/// A frame's payload unmasked, as much of it as `bytes` (what follows the head) holds.
inline std::string payload_of(const FrameHead& h, std::string_view bytes) {
  std::string payload(bytes.substr(0, h.length < bytes.size() ? static_cast<std::size_t>(h.length) : bytes.size()));
  if (h.masked)
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ h.key[i % 4]);
  return payload;
}

/// The one final frame of `opcode` that carries `payload`, masked with `key` when given.
inline std::string frame_of(unsigned opcode, std::string_view payload, const unsigned char* key = nullptr) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const unsigned char mask_bit = key != nullptr ? 0x80 : 0x00;
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF);
  }
  std::string body(payload);
  if (key != nullptr) {
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

enum class Ending : std::uint8_t {
  closed,  ///< a close frame arrived: the endpoint shows it and answers it
  ended,   ///< the bytes ran out before a close, with nothing wrong in them
  failed,  ///< the bytes break the protocol: the endpoint fails the connection with `code`
};

/// What an endpoint must make of the frames its peer sent.
struct Reading {
  /// Pings, pongs and data messages in the order they came (a data message at its last frame).
  std::vector<qvr::platform::WebSocketMessage> messages;
  Ending ending = Ending::ended;
  /// closed: the code the close carried (none for an empty close); failed: the code the
  /// endpoint's own close carries.
  std::optional<std::uint16_t> code;
  std::string reason;
  /// A close whose code the protocol leaves open: failing the connection with 1002 is right too.
  bool either = false;
};

/// `bytes` read as the frames of a client (`from_client`: each must be masked) or of a server
/// (none may be), with `message_limit` as the largest data message the endpoint takes.
inline Reading read_frames(std::string_view bytes, bool from_client, std::uint64_t message_limit) {
  using qvr::platform::WebSocketKind;
  using qvr::platform::WebSocketMessage;
  Reading r;
  const auto fail = [&](std::uint16_t code) {
    r.ending = Ending::failed;
    r.code = code;
    return r;
  };
  bool in_message = false;
  unsigned message_opcode = 0;
  std::string message;
  std::size_t at = 0;
  for (;;) {
    const std::optional<FrameHead> head = frame_head(bytes.substr(at));
    if (!head) return r;
    const FrameHead& h = *head;
    const bool control = h.opcode >= 8;
    if (h.rsv != 0) return fail(1002);
    if (h.opcode == 1 || h.opcode == 2) {
      if (in_message) return fail(1002);
    } else if (h.opcode == 0) {
      if (!in_message) return fail(1002);
    } else if (h.opcode < 8 || h.opcode > 10) {
      return fail(1002);
    } else if (!h.fin || h.length > 125 || !h.canonical) {
      // A control frame's length has the short form alone.
      return fail(1002);
    }
    if (h.masked != from_client) return fail(1002);
    const std::string_view rest = bytes.substr(at + h.size);
    if (control && rest.size() < h.length) return r;
    if (!h.canonical) return fail(1002);
    if (!control) {
      const std::uint64_t before = h.opcode == 0 ? message.size() : 0;
      if (h.length > message_limit || before > message_limit - h.length) return fail(1009);
    }
    const std::string payload = payload_of(h, rest);
    if (control) {
      if (h.opcode == 9 || h.opcode == 10) {
        r.messages.push_back(WebSocketMessage{h.opcode == 9 ? WebSocketKind::ping : WebSocketKind::pong, payload, {}});
        at += h.size + payload.size();
        continue;
      }
      if (payload.size() == 1) return fail(1002);
      if (payload.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]));
        const CodeRule rule = close_code_rule(code);
        if (rule == CodeRule::refused || !is_utf8(std::string_view(payload).substr(2))) return fail(1002);
        r.either = rule == CodeRule::either;
        r.code = code;
        r.reason = payload.substr(2);
      }
      r.ending = Ending::closed;
      return r;
    }
    if (h.opcode != 0) {
      message_opcode = h.opcode;
      message.clear();
    }
    message += payload;
    const Utf8 text = message_opcode == 1 ? utf8_state(message) : Utf8::whole;
    if (text == Utf8::invalid) return fail(1007);
    // The endpoint judges a text's bytes as they come, so a frame cut short fails on what came.
    if (payload.size() < h.length) return r;
    at += h.size + payload.size();
    if (!h.fin) {
      in_message = true;
      continue;
    }
    if (text == Utf8::cut) return fail(1007);
    in_message = false;
    r.messages.push_back(
        WebSocketMessage{message_opcode == 1 ? WebSocketKind::text : WebSocketKind::binary, std::move(message), {}});
    message.clear();
  }
}

/// Frames an endpoint sent, read strictly as the peer reads them: each whole, final, with no
/// reserved bit, and masked exactly when `from_client`; none when the bytes hold anything else.
struct SentFrame {
  unsigned opcode = 0;
  std::string payload;
};
inline std::optional<std::vector<SentFrame>> sent_frames(std::string_view bytes, bool from_client) {
  std::vector<SentFrame> frames;
  while (!bytes.empty()) {
    const std::optional<FrameHead> head = frame_head(bytes);
    if (!head || !head->fin || head->rsv != 0 || head->masked != from_client || !head->canonical) return std::nullopt;
    const std::string_view rest = bytes.substr(head->size);
    if (rest.size() < head->length) return std::nullopt;
    frames.push_back({head->opcode, payload_of(*head, rest)});
    bytes.remove_prefix(head->size + static_cast<std::size_t>(head->length));
  }
  return frames;
}

/// The code of a close frame's payload; none for an empty one.
inline std::optional<std::uint16_t> close_code_of(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

}  // namespace tabrix::fuzz::ws
