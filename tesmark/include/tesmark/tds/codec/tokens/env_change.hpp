#pragma once
// The body of the ENVCHANGE token: one change of the session's environment as the server reports
// it. Decoding only describes the change; what a connection must do about it is
// `env_change_effect`'s, so that a refused packet size leaves the connection as it was.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/collation.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/packet.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

/// The change type byte; there is no 14.
enum class EnvChangeType : std::uint8_t {
  Database = 1,
  Language = 2,
  CharacterSet = 3,
  PacketSize = 4,
  UnicodeDataSortingLID = 5,
  UnicodeDataSortingCFL = 6,
  SqlCollation = 7,
  BeginTransaction = 8,
  CommitTransaction = 9,
  RollbackTransaction = 10,
  EnlistDTCTransaction = 11,
  DefectTransaction = 12,
  RTLS = 13,
  PromoteTransaction = 15,
  TransactionManagerAddress = 16,
  TransactionEnded = 17,
  ResetConnection = 18,
  UserName = 19,
  Routing = 20,
};

/// The member's name ("Language").
[[nodiscard]] std::string_view env_change_type_name(EnvChangeType type) noexcept;

struct EnvDatabase {
  std::string new_name;
  std::string old_name;
  friend bool operator==(const EnvDatabase&, const EnvDatabase&) = default;
};
struct EnvPacketSize {
  std::uint32_t new_size = 0;
  std::uint32_t old_size = 0;
  friend bool operator==(const EnvPacketSize&, const EnvPacketSize&) = default;
};
/// A value of any length but 5 is no collation.
struct EnvSqlCollation {
  std::optional<Collation> new_collation;
  std::optional<Collation> old_collation;
  friend bool operator==(const EnvSqlCollation&, const EnvSqlCollation&) = default;
};
/// Begin and enlist: the 8 descriptor bytes as a little-endian number.
struct EnvBeginTransaction {
  std::uint64_t descriptor = 0;
  friend bool operator==(const EnvBeginTransaction&, const EnvBeginTransaction&) = default;
};
struct EnvCommitTransaction {
  friend bool operator==(const EnvCommitTransaction&, const EnvCommitTransaction&) = default;
};
struct EnvRollbackTransaction {
  friend bool operator==(const EnvRollbackTransaction&, const EnvRollbackTransaction&) = default;
};
struct EnvDefectTransaction {
  friend bool operator==(const EnvDefectTransaction&, const EnvDefectTransaction&) = default;
};
struct EnvRouting {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const EnvRouting&, const EnvRouting&) = default;
};
/// The fallback mirror server's name.
struct EnvChangeMirror {
  std::string server;
  friend bool operator==(const EnvChangeMirror&, const EnvChangeMirror&) = default;
};
/// A change the client does not act on; nothing after its type byte was read.
struct EnvIgnored {
  EnvChangeType type = EnvChangeType::Language;
  friend bool operator==(const EnvIgnored&, const EnvIgnored&) = default;
};

using TokenEnvChange =
    std::variant<EnvDatabase, EnvPacketSize, EnvSqlCollation, EnvBeginTransaction, EnvCommitTransaction,
                 EnvRollbackTransaction, EnvDefectTransaction, EnvRouting, EnvChangeMirror, EnvIgnored>;

/// One body (after the token byte): a u16 length, then the type and its fields within it; bytes
/// after them are ignored. Fields past the body's end (an empty body too) are `Io`
/// `UnexpectedEof` "failed to fill whole buffer"; type 0, 14 or above 20 is "invalid envchange
/// type {lowercase hex}"; a descriptor length other than 8 is "ENVCHANGE transaction descriptor
/// length {n}, expected 8"; bad UTF-16 in a name or the host is `Utf16`; a packet size text that
/// is not an unsigned 32-bit decimal is `ParseInt`. The packet size's range is not checked here.
[[nodiscard]] DecodeStep<TokenEnvChange> decode_env_change(std::span<const std::uint8_t> bytes);

boost::asio::awaitable<std::expected<TokenEnvChange, TdsError>> read_env_change(PacketReader& reader);

/// What a connection takes from a change: a new packet size, a new transaction descriptor (0
/// after commit, rollback and defect). Every other change leaves it as it was.
struct EnvChangeEffect {
  std::optional<std::uint32_t> packet_size;
  std::optional<std::uint64_t> transaction_descriptor;
  friend bool operator==(const EnvChangeEffect&, const EnvChangeEffect&) = default;
};

/// The effect of `change`; a new packet size outside 512..32767 is refused with "server requested
/// an invalid packet size of {n}", and the connection must then change nothing.
[[nodiscard]] std::expected<EnvChangeEffect, TdsError> env_change_effect(const TokenEnvChange& change);

/// The change's display text, for the log.
[[nodiscard]] std::string fmt_env_change(const TokenEnvChange& change);

}  // namespace tesmark
