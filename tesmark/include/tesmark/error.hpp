#pragma once
// The one error value of every fallible client operation. Failures are returned, never thrown.
// The display text (`display`, and fmt's "{}") is what users and the driver's error mapping see;
// `debug_text` names the kind and its fields and is meant for diagnostics only.

#include <fmt/format.h>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmark {

/// The kind of an I/O failure, as the socket layer reports it; the client itself creates
/// `TimedOut`, `UnexpectedEof`, `BrokenPipe`, `WriteZero`, `InvalidData`, `InvalidInput`,
/// `NotFound` and `Other`.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

/// The text that stands for the kind alone ("timed out", "write zero", ...).
[[nodiscard]] std::string_view io_error_kind_text(IoErrorKind kind) noexcept;
/// The member's name ("TimedOut"), for diagnostics.
[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

/// An I/O failure before it crosses into the client: a kind and its display text.
struct IoFailure {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  /// A failure that has nothing but a kind: its text is the kind's own.
  [[nodiscard]] static IoFailure bare(IoErrorKind kind);
  /// A socket layer failure: the kind its code maps to, the operating system's text (Asio's end
  /// of stream is `UnexpectedEof`).
  [[nodiscard]] static IoFailure from_error_code(const boost::system::error_code& code);
};

/// One server message (ERROR or INFO token).
struct TokenError {
  std::uint32_t code = 0;
  std::uint8_t state = 0;
  std::uint8_t class_ = 0;
  std::string message;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

/// "'{message}' on server {server} executing {procedure} on line {line} (code: .., state: ..,
/// class: ..)".
[[nodiscard]] std::string token_error_text(const TokenError& token);

/// Why an integer did not parse; each has its fixed text.
enum class ParseIntFailure : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
[[nodiscard]] std::string_view parse_int_failure_text(ParseIntFailure failure) noexcept;

class TdsError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Protocol,
    Encoding,
    Conversion,
    Utf8,
    Utf16,
    ParseInt,
    Server,
    Tls,
    Routing,
    BulkInput,
  };

  [[nodiscard]] static TdsError io(IoErrorKind kind, std::string message);
  [[nodiscard]] static TdsError protocol(std::string text) { return TdsError(Kind::Protocol, std::move(text)); }
  [[nodiscard]] static TdsError encoding(std::string text) { return TdsError(Kind::Encoding, std::move(text)); }
  [[nodiscard]] static TdsError conversion(std::string text) { return TdsError(Kind::Conversion, std::move(text)); }
  [[nodiscard]] static TdsError utf8() { return TdsError(Kind::Utf8, {}); }
  [[nodiscard]] static TdsError utf16() { return TdsError(Kind::Utf16, {}); }
  [[nodiscard]] static TdsError parse_int(ParseIntFailure failure);
  [[nodiscard]] static TdsError server(TokenError token);
  [[nodiscard]] static TdsError tls(std::string text) { return TdsError(Kind::Tls, std::move(text)); }
  [[nodiscard]] static TdsError routing(std::string host, std::uint16_t port);
  [[nodiscard]] static TdsError bulk_input(std::string text) { return TdsError(Kind::BulkInput, std::move(text)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// `Io`'s message, the text of `Protocol`, `Encoding`, `Conversion`, `Tls` and `BulkInput`,
  /// `Routing`'s host; empty for the others.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// `Io`'s failure kind (`Other` for every other kind).
  [[nodiscard]] IoErrorKind io_kind() const noexcept { return io_kind_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] ParseIntFailure parse_int_failure() const noexcept { return parse_int_; }
  /// `Server`'s message record.
  [[nodiscard]] const std::optional<TokenError>& token() const noexcept { return token_; }

  /// The one-line text users see.
  [[nodiscard]] std::string display() const;
  /// The kind's name and its fields, for diagnostics only.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const TdsError&, const TdsError&) = default;

 private:
  TdsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  std::uint16_t port_ = 0;
  ParseIntFailure parse_int_ = ParseIntFailure::Empty;
  std::optional<TokenError> token_;
};

/// Always `Io`, with the failure's kind and display text.
[[nodiscard]] TdsError tds_error_from_io(const IoFailure& failure);

}  // namespace tesmark

template <>
struct fmt::formatter<tesmark::TdsError> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::TdsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(e.display(), ctx);
  }
};
