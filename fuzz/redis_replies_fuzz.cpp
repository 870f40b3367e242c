// Any bytes as what a Redis server sends the client: the first byte sets the size of the pieces
// the connection reads them in (0: one piece), the rest are the bytes. Read by hiredis's own
// reader in one piece, every reply it builds converts to the client's value field for field (type,
// every byte of its text, integer, elements in order, nesting bounded); the client's reader over
// the pieces gives the same replies and the same protocol error; the replies written again in the
// protocol read back as themselves; and where a strict reader of the protocol (canonical numbers,
// bulk strings ended by CRLF, a few levels of nesting) reads the bytes, its replies come first,
// and all of them when it found only incomplete replies after them or a byte that starts no reply
// (which hiredis must refuse).

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "redis_reader.hpp"

namespace {
namespace redis_replies_target {

using qvr::platform::RedisReply;
using tabrix::fuzz::check;
using Type = RedisReply::Type;

std::size_t depth_of(const RedisReply& reply) {
  std::size_t deepest = 0;
  for (const RedisReply& e : reply.elements) deepest = std::max(deepest, depth_of(e));
  return reply.type == Type::Array ? deepest + 1 : deepest;
}

void check_converted(const redisReply& raw, const RedisReply& out) {
  switch (raw.type) {
    case REDIS_REPLY_STATUS: check(out.type == Type::Status); break;
    case REDIS_REPLY_ERROR: check(out.type == Type::Error); break;
    case REDIS_REPLY_INTEGER: check(out.type == Type::Integer && out.integer == raw.integer); break;
    case REDIS_REPLY_STRING: check(out.type == Type::Bulk); break;
    case REDIS_REPLY_ARRAY: check(out.type == Type::Array); break;
    case REDIS_REPLY_NIL: check(out.type == Type::Nil); break;
    default: check(false);
  }
  if (out.type != Type::Integer) check(out.integer == 0);
  const bool texted = out.type == Type::Status || out.type == Type::Error || out.type == Type::Bulk;
  check(texted ? out.text == std::string_view(raw.str, raw.len) : out.text.empty());
  check(out.elements.size() == (out.type == Type::Array ? raw.elements : 0));
  for (std::size_t i = 0; i < out.elements.size(); ++i) check_converted(*raw.element[i], out.elements[i]);
}

/// What a reader made of the bytes: the replies in order, and the protocol error after them.
struct Read {
  std::vector<RedisReply> replies;
  std::optional<std::string> error;
};

/// hiredis's reader over the bytes in one piece, each reply checked against its conversion.
Read read_raw(std::string_view bytes) {
  Read out;
  redisReader* reader = redisReaderCreate();
  check(reader != nullptr);
  if (redisReaderFeed(reader, bytes.data(), bytes.size()) != REDIS_OK) check(false);
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
      out.error = std::string("redis protocol error: ") + reader->errstr;
      break;
    }
    if (raw == nullptr) break;
    out.replies.push_back(qvr::platform::detail::from_hiredis(*static_cast<redisReply*>(raw)));
    check_converted(*static_cast<redisReply*>(raw), out.replies.back());
    freeReplyObject(raw);
  }
  redisReaderFree(reader);
  return out;
}

/// The client's reader over the bytes in pieces of `piece` bytes (0: one piece), as its connection
/// reads them.
Read read_in_pieces(std::string_view bytes, std::size_t piece) {
  Read out;
  qvr::platform::detail::RedisReplyReader reader;
  do {
    const std::string_view now = bytes.substr(0, piece == 0 ? bytes.size() : piece);
    bytes.remove_prefix(now.size());
    if (auto fed = reader.feed(now); !fed) {
      out.error = fed.error().message;
      return out;
    }
    for (;;) {
      auto next = reader.next();
      if (!next) {
        check(next.error().kind == qvr::platform::RedisError::Kind::Protocol);
        out.error = next.error().message;
        return out;
      }
      if (!*next) break;
      out.replies.push_back(std::move(**next));
    }
  } while (!bytes.empty());
  return out;
}

/// Whether some array header may declare more than 9,999 elements: hiredis reserves room for an
/// array's declared count as soon as its header comes (8 bytes an element, up to 2^31 elements),
/// memory it reserves but never touches until the elements come, which the fuzzer's limit would
/// count as used.
bool declares_a_long_array(std::string_view bytes) {
  for (std::size_t at = bytes.find('*'); at != std::string_view::npos; at = bytes.find('*', at + 1)) {
    std::size_t digits = at + 1;
    if (digits < bytes.size() && (bytes[digits] == '-' || bytes[digits] == '+')) ++digits;
    const std::size_t end = bytes.find_first_not_of("0123456789", digits);
    if ((end == std::string_view::npos ? bytes.size() : end) - digits > 4) return true;
  }
  return false;
}

void write_reply(const RedisReply& reply, std::string& out) {
  switch (reply.type) {
    case Type::Status: out += "+" + reply.text + "\r\n"; break;
    case Type::Error: out += "-" + reply.text + "\r\n"; break;
    case Type::Integer: out += ":" + std::to_string(reply.integer) + "\r\n"; break;
    case Type::Bulk: out += "$" + std::to_string(reply.text.size()) + "\r\n" + reply.text + "\r\n"; break;
    case Type::Nil: out += "$-1\r\n"; break;
    case Type::Array:
      out += "*" + std::to_string(reply.elements.size()) + "\r\n";
      for (const RedisReply& e : reply.elements) write_reply(e, out);
      break;
  }
}

/// A strict reader of the protocol, written from its description.
class StrictReader {
 public:
  enum class End {
    whole,       ///< every byte read as replies
    incomplete,  ///< the bytes end inside a reply that could still be valid
    bad_type,    ///< a reply starts with a byte that names no type
    unsure,      ///< bytes this reader does not vouch for (hiredis may read them its own way)
  };

  explicit StrictReader(std::string_view bytes) : bytes_(bytes) {}

  End read(std::vector<RedisReply>& replies) {
    while (at_ < bytes_.size()) {
      RedisReply reply;
      if (const auto end = item(reply, 0)) return *end;
      replies.push_back(std::move(reply));
    }
    return End::whole;
  }

 private:
  static constexpr std::size_t kDeepest = 4;

  /// The number of a length line: -1 (none), or a canonical count of at most four digits.
  static std::optional<std::int64_t> count(std::string_view text) {
    if (text == "-1") return -1;
    if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(text));
  }

  static std::optional<std::int64_t> integer(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || text == "-0") return std::nullopt;
    return std::stoll(std::string(text));
  }

  // Reads one item at `at_` into `out`; the end that stopped it, if any.
  std::optional<End> item(RedisReply& out, std::size_t depth) {
    if (at_ >= bytes_.size()) return End::incomplete;
    const char type = bytes_[at_];
    if (std::string_view("+-:$*").find(type) == std::string_view::npos) return End::bad_type;
    const std::size_t line_end = bytes_.find("\r\n", at_ + 1);
    if (line_end == std::string_view::npos) return End::incomplete;
    const std::string_view line = bytes_.substr(at_ + 1, line_end - at_ - 1);
    at_ = line_end + 2;
    if (type == '+' || type == '-') {
      out.type = type == '+' ? Type::Status : Type::Error;
      out.text = std::string(line);
      return std::nullopt;
    }
    if (type == ':') {
      const auto value = integer(line);
      if (!value) return End::unsure;
      out.type = Type::Integer;
      out.integer = *value;
      return std::nullopt;
    }
    const auto n = count(line);
    if (!n) return End::unsure;
    if (*n < 0) {
      out.type = Type::Nil;
      return std::nullopt;
    }
    if (type == '$') {
      const auto length = static_cast<std::size_t>(*n);
      if (bytes_.size() - at_ < length + 2) return End::incomplete;
      if (bytes_.substr(at_ + length, 2) != "\r\n") return End::unsure;
      out.type = Type::Bulk;
      out.text = std::string(bytes_.substr(at_, length));
      at_ += length + 2;
      return std::nullopt;
    }
    if (depth + 1 > kDeepest) return End::unsure;
    out.type = Type::Array;
    out.elements.resize(static_cast<std::size_t>(*n));
    for (RedisReply& element : out.elements)
      if (const auto end = item(element, depth + 1)) return end;
    return std::nullopt;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16;
  const std::string_view bytes = tabrix::fuzz::as_text(data + 1, size - 1);
  if (declares_a_long_array(bytes)) return 0;

  const Read whole = read_raw(bytes);
  for (const RedisReply& reply : whole.replies) check(depth_of(reply) <= 8);

  const Read pieces = read_in_pieces(bytes, piece);
  check(pieces.replies == whole.replies);
  check(pieces.error == whole.error);

  std::string again;
  for (const RedisReply& reply : whole.replies) write_reply(reply, again);
  const Read reread = read_in_pieces(again, 0);
  check(!reread.error && reread.replies == whole.replies);

  std::vector<RedisReply> strict;
  const StrictReader::End end = StrictReader(bytes).read(strict);
  check(whole.replies.size() >= strict.size());
  check(std::equal(strict.begin(), strict.end(), whole.replies.begin()));
  if (end == StrictReader::End::whole || end == StrictReader::End::incomplete)
    check(!whole.error && whole.replies.size() == strict.size());
  if (end == StrictReader::End::bad_type) check(whole.error && whole.replies.size() == strict.size());
  return 0;
}

}  // namespace redis_replies_target
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return redis_replies_target::one_input(data, size);
}
