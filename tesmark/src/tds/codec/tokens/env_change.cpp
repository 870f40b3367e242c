/*
 * Turns an environment change token into one alternative of a variant, then derives from it either
 * the effect on the connection or a line of text. Parsing runs over a complete counted body whose
 * first byte selects the layout of the rest. Kinds without a layout of their own here are kept as
 * an ignored change carrying just their type. The effect is only returned, so applying a new
 * packet size or transaction descriptor is left to the caller.
 */
#include "tesmark/tds/codec/tokens/env_change.hpp"

#include <fmt/format.h>

#include <array>

#include "../little_endian.hpp"
#include "tds/codec/short_text.hpp"
#include "tds/codec/tokens/counted_body.hpp"
#include "tds/codec/utf16.hpp"

namespace tesmark {
namespace {

// Merges several lambdas into one visitor by inheriting all their call operators. A lambda for an
// exact type wins over a generic one, which lets a visitor end with a catch-all.
template <class... Fs>
struct EnvOverloads : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
EnvOverloads(Fs...) -> EnvOverloads<Fs...>;

// Digits with an optional leading '+', fitting 32 bits: the server's size texts.
std::expected<std::uint32_t, TdsError> parse_packet_size(std::string_view text) {
  // Empty text and a lone "+" fail differently: the first as Empty, the second as InvalidDigit
  // once the sign is removed. Only one sign is stripped, so "++1" fails on its second character.
  if (text.empty()) return std::unexpected(TdsError::parse_int(ParseIntFailure::Empty));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(TdsError::parse_int(ParseIntFailure::InvalidDigit));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(TdsError::parse_int(ParseIntFailure::InvalidDigit));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from wrapping however long the text is: the
    // value carried over is at most 4294967295, and ten times that plus 9 still fits. "4294967295"
    // passes and "4294967296" overflows on its last digit.
    if (value > 0xFFFFFFFFULL) return std::unexpected(TdsError::parse_int(ParseIntFailure::PosOverflow));
  }
  return static_cast<std::uint32_t>(value);
}

// Reads the text at `at` and moves past it, so two calls in a row yield the new value and then the
// old one.
std::expected<std::string, TdsError> env_text(std::span<const std::uint8_t> body, std::size_t& at) {
  auto text = read_b_varchar(body, at);
  if (!text) return std::unexpected(short_text_error(text.error()));
  return std::move(*text);
}

// A B_VARBYTE value that is a collation when it holds exactly 5 bytes.
std::expected<std::optional<Collation>, TdsError> env_collation(std::span<const std::uint8_t> body, std::size_t& at) {
  // This check also protects the subtraction below, which is unsigned and would wrap if `at` were
  // already at the end.
  if (at >= body.size()) return std::unexpected(short_body_error());
  const std::size_t n = body[at];
  if (body.size() - at - 1 < n) return std::unexpected(short_body_error());
  std::optional<Collation> collation;
  // Any other length is skipped rather than refused and gives no collation. A length of 0
  // therefore moves `at` by 1, and a length of 5 moves it by 6.
  if (n == 5) {
    std::array<std::uint8_t, 5> bytes{};
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at + 1), 5, bytes.begin());
    collation = Collation::from_bytes(bytes);
  }
  at += 1 + n;
  return collation;
}

// Bytes left over after the fields of a kind are not an error; the counted-body helpers have
// already bounded the token, so they cannot shift the next one.
std::expected<TokenEnvChange, TdsError> parse_env_change(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(short_body_error());
  const std::uint8_t type = body[0];
  // The number is shown in hexadecimal, so type 21 is reported as 15. Past this test the type is 1
  // to 13 or 15 to 20.
  if (type == 0 || type == 14 || type > 20) {
    return std::unexpected(TdsError::protocol(fmt::format("invalid envchange type {:x}", type)));
  }
  // Starts after the type byte.
  std::size_t at = 1;
  switch (static_cast<EnvChangeType>(type)) {
    case EnvChangeType::Database: {
      auto new_name = env_text(body, at);
      if (!new_name) return std::unexpected(std::move(new_name.error()));
      auto old_name = env_text(body, at);
      if (!old_name) return std::unexpected(std::move(old_name.error()));
      // The new name comes first on the wire, so the two reads above must keep their order.
      return EnvDatabase{std::move(*new_name), std::move(*old_name)};
    }
    case EnvChangeType::PacketSize: {
      auto new_text = env_text(body, at);
      if (!new_text) return std::unexpected(std::move(new_text.error()));
      auto old_text = env_text(body, at);
      if (!old_text) return std::unexpected(std::move(old_text.error()));
      // Both texts are taken before either is converted, so a truncated old value is reported
      // ahead of a malformed new number. The sizes are not checked against the packet limits here;
      // env_change_effect does that.
      auto new_size = parse_packet_size(*new_text);
      if (!new_size) return std::unexpected(std::move(new_size.error()));
      auto old_size = parse_packet_size(*old_text);
      if (!old_size) return std::unexpected(std::move(old_size.error()));
      return EnvPacketSize{*new_size, *old_size};
    }
    case EnvChangeType::SqlCollation: {
      auto new_collation = env_collation(body, at);
      if (!new_collation) return std::unexpected(std::move(new_collation.error()));
      auto old_collation = env_collation(body, at);
      if (!old_collation) return std::unexpected(std::move(old_collation.error()));
      return EnvSqlCollation{*new_collation, *old_collation};
    }
    case EnvChangeType::BeginTransaction:
    // Enlisting shares the layout and the result of a begin: a length byte that must be 8, then
    // the descriptor, lowest byte first. With the type byte that makes 10 bytes, and whatever
    // follows is not read.
    case EnvChangeType::EnlistDTCTransaction: {
      if (body.size() < 2) return std::unexpected(short_body_error());
      // Tested before the full size, so a wrong length is named as such even when the body is also
      // short.
      if (body[1] != 8) {
        return std::unexpected(
            TdsError::protocol(fmt::format("ENVCHANGE transaction descriptor length {}, expected 8", body[1])));
      }
      if (body.size() < 10) return std::unexpected(short_body_error());
      return EnvBeginTransaction{detail::load_le(body.data() + 2, 8)};
    }
    // These three kinds carry nothing that is used, so the rest of the body is not looked at.
    case EnvChangeType::CommitTransaction: return EnvCommitTransaction{};
    case EnvChangeType::RollbackTransaction: return EnvRollbackTransaction{};
    case EnvChangeType::DefectTransaction: return EnvDefectTransaction{};
    case EnvChangeType::RTLS: {
      auto server = env_text(body, at);
      if (!server) return std::unexpected(std::move(server.error()));
      return EnvChangeMirror{std::move(*server)};
    }
    // The port sits at bytes 4 and 5, the host's unit count at 6 and 7, and the host text from
    // byte 8; bytes 1 to 3 are not used. A host of 3 units needs a body of at least 14 bytes.
    case EnvChangeType::Routing: {
      if (body.size() < 8) return std::unexpected(short_body_error());
      const auto port = static_cast<std::uint16_t>(detail::load_le(body.data() + 4, 2));
      const std::size_t units = detail::load_le(body.data() + 6, 2);
      if (body.size() - 8 < 2 * units) return std::unexpected(short_body_error());
      EnvRouting routing{{}, port};
      if (!append_utf16le_as_utf8(body.subspan(8, 2 * units), routing.host)) {
        return std::unexpected(TdsError::utf16());
      }
      return routing;
    }
    // A type that passed the range test but has no case above is accepted, so it does not end the
    // reading of the answer with an error.
    default: return EnvIgnored{static_cast<EnvChangeType>(type)};
  }
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// missing name. A value matching no case gives an empty string.
std::string_view env_change_type_name(EnvChangeType type) noexcept {
  switch (type) {
    case EnvChangeType::Database: return "Database";
    case EnvChangeType::Language: return "Language";
    case EnvChangeType::CharacterSet: return "CharacterSet";
    case EnvChangeType::PacketSize: return "PacketSize";
    case EnvChangeType::UnicodeDataSortingLID: return "UnicodeDataSortingLID";
    case EnvChangeType::UnicodeDataSortingCFL: return "UnicodeDataSortingCFL";
    case EnvChangeType::SqlCollation: return "SqlCollation";
    case EnvChangeType::BeginTransaction: return "BeginTransaction";
    case EnvChangeType::CommitTransaction: return "CommitTransaction";
    case EnvChangeType::RollbackTransaction: return "RollbackTransaction";
    case EnvChangeType::EnlistDTCTransaction: return "EnlistDTCTransaction";
    case EnvChangeType::DefectTransaction: return "DefectTransaction";
    case EnvChangeType::RTLS: return "RTLS";
    case EnvChangeType::PromoteTransaction: return "PromoteTransaction";
    case EnvChangeType::TransactionManagerAddress: return "TransactionManagerAddress";
    case EnvChangeType::TransactionEnded: return "TransactionEnded";
    case EnvChangeType::ResetConnection: return "ResetConnection";
    case EnvChangeType::UserName: return "UserName";
    case EnvChangeType::Routing: return "Routing";
  }
  return "";
}

// The default form means a two-byte length without a cap, so a body holds at most 65535 bytes.
DecodeStep<TokenEnvChange> decode_env_change(std::span<const std::uint8_t> bytes) {
  return decode_counted_body<TokenEnvChange>(bytes, CountedBody{}, parse_env_change);
}

boost::asio::awaitable<std::expected<TokenEnvChange, TdsError>> read_env_change(PacketReader& reader) {
  return read_counted_body<TokenEnvChange>(reader, CountedBody{}, parse_env_change);
}

// Works out what the change means for the connection without altering anything. Kinds that affect
// neither packet size nor transaction fall to the generic lambda and give an empty effect.
std::expected<EnvChangeEffect, TdsError> env_change_effect(const TokenEnvChange& change) {
  return std::visit(
      EnvOverloads{
          [](const EnvPacketSize& c) -> std::expected<EnvChangeEffect, TdsError> {
            // The limits are inclusive. A size outside them has already parsed as a number, and
            // this refusal keeps it from being handed on as an effect.
            if (c.new_size < kMinPacketSize || c.new_size > kMaxPacketSize) {
              return std::unexpected(
                  TdsError::protocol(fmt::format("server requested an invalid packet size of {}", c.new_size)));
            }
            return EnvChangeEffect{c.new_size, {}};
          },
          [](const EnvBeginTransaction& c) -> std::expected<EnvChangeEffect, TdsError> {
            return EnvChangeEffect{{}, c.descriptor};
          },
          [](const EnvCommitTransaction&) -> std::expected<EnvChangeEffect, TdsError> {
            // Ending a transaction by commit, rollback or defect gives descriptor 0 and no packet
            // size.
            return EnvChangeEffect{{}, 0};
          },
          [](const EnvRollbackTransaction&) -> std::expected<EnvChangeEffect, TdsError> {
            return EnvChangeEffect{{}, 0};
          },
          [](const EnvDefectTransaction&) -> std::expected<EnvChangeEffect, TdsError> {
            return EnvChangeEffect{{}, 0};
          },
          [](const auto&) -> std::expected<EnvChangeEffect, TdsError> { return EnvChangeEffect{}; },
      },
      change);
}

// There is no generic lambda here, so a new alternative in the variant fails to compile until it
// gets a text. The visitor needs one common result type, which is why the lambdas returning
// literals spell out std::string.
std::string fmt_env_change(const TokenEnvChange& change) {
  return std::visit(
      EnvOverloads{
          [](const EnvDatabase& c) { return fmt::format("Database change from '{}' to '{}'", c.old_name, c.new_name); },
          [](const EnvPacketSize& c) {
            return fmt::format("Packet size change from '{}' to '{}'", c.old_size, c.new_size);
          },
          [](const EnvSqlCollation& c) -> std::string {
            // The old collation is shown only together with a new one. If just the old one is
            // present, the text is the plain "SQL collation change".
            if (c.new_collation && c.old_collation) {
              return fmt::format("SQL collation change from {} to {}", collation_text(*c.old_collation),
                                 collation_text(*c.new_collation));
            }
            if (c.new_collation) return "SQL collation changed to " + collation_text(*c.new_collation);
            return "SQL collation change";
          },
          [](const EnvBeginTransaction&) -> std::string { return "Begin transaction"; },
          [](const EnvCommitTransaction&) -> std::string { return "Commit transaction"; },
          [](const EnvRollbackTransaction&) -> std::string { return "Rollback transaction"; },
          [](const EnvDefectTransaction&) -> std::string { return "Defect transaction"; },
          [](const EnvRouting& c) {
            return fmt::format("Server requested routing to a new address: {}:{}", c.host, c.port);
          },
          [](const EnvChangeMirror& c) { return fmt::format("Fallback mirror server: `{}`", c.server); },
          [](const EnvIgnored& c) { return fmt::format("Ignored env change: `{}`", env_change_type_name(c.type)); },
      },
      change);
}

}  // namespace tesmark
