/*
 * Wraps the hiredis reader: feed appends raw bytes to its buffer, and next takes out one finished
 * reply at a time, copied into a RedisReply that owns its data. An error from either call is built
 * from the reader's own error text.
 */
#include "redis_reader.hpp"

#include <hiredis/hiredis.h>

#include <new>
#include <string>

namespace qvr::platform::detail {

RedisReply from_hiredis(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS: out.type = RedisReply::Type::Status; break;
    case REDIS_REPLY_ERROR: out.type = RedisReply::Type::Error; break;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::Type::Integer; break;
    case REDIS_REPLY_STRING: out.type = RedisReply::Type::Bulk; break;
    case REDIS_REPLY_ARRAY: out.type = RedisReply::Type::Array; break;
    // Nil and the reply types not listed above all become Nil.
    default: out.type = RedisReply::Type::Nil; break;
  }
  if (out.type == RedisReply::Type::Integer) out.integer = r.integer;
  // Copied by length, so zero bytes inside a bulk string survive.
  if (r.str != nullptr) out.text.assign(r.str, r.len);
  // hiredis nests arrays at most seven deep, which bounds this recursion.
  out.elements.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(from_hiredis(*r.element[i]));
  return out;
}

RedisReplyReader::RedisReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

RedisReplyReader::~RedisReplyReader() { redisReaderFree(reader_); }

// Meant for use right after a failed hiredis call, when errstr is filled in.
RedisError RedisReplyReader::protocol_error() const {
  return {RedisError::Kind::Protocol, std::string("redis protocol error: ") + reader_->errstr};
}

std::expected<void, RedisError> RedisReplyReader::feed(std::string_view bytes) {
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) return std::unexpected(protocol_error());
  return {};
}

std::expected<std::optional<RedisReply>, RedisError> RedisReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return std::unexpected(protocol_error());
  // Success without a reply means the bytes so far end inside one.
  if (raw == nullptr) return std::nullopt;
  RedisReply reply = from_hiredis(*static_cast<redisReply*>(raw));
  // The copy shares nothing with hiredis's tree, so the tree can go.
  freeReplyObject(raw);
  return reply;
}

}  // namespace qvr::platform::detail
