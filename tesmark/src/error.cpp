/*
 * Builds the program's errors and turns them into text. System and network error codes are reduced
 * to an `IoErrorKind` plus a message, and the `TdsError` factories store that, or a server's
 * token, a routing target or a parse failure, in the field belonging to their kind. `display`
 * gives the sentence for users and `debug_text` the structured form for diagnostics; both choose
 * by the kind which fields to read.
 */
#include "tesmark/error.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <utility>

namespace tesmark {
namespace {

struct IoKindWords {
  std::string_view name;
  std::string_view text;
};

// Indexed by the numeric value of `IoErrorKind`, so the rows must stay in the order of its
// enumerators. "Other" has to remain last, because `io_words` falls back to the last row for a
// value beyond the table.
constexpr std::array<IoKindWords, 20> kIoKindWords{{
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
}};

const IoKindWords& io_words(IoErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return kIoKindWords[i < kIoKindWords.size() ? i : kIoKindWords.size() - 1];
}

// Gives the kind nearest to a code. Codes without a counterpart become `Other`, a cancelled
// operation among them. `WriteZero` and `InvalidData` never come from here.
IoErrorKind io_kind_of(const boost::system::error_code& code) {
  namespace ae = boost::asio::error;
  // Asio's end of stream belongs to a category of its own with no generic counterpart, so it must
  // be caught first or it would end as `Other`.
  if (code == ae::eof) return IoErrorKind::UnexpectedEof;
  // Translates the platform's own number into the portable `errc` condition where there is one.
  // What stays in another category, such as name resolution failures, cannot be compared with
  // `errc` values.
  const boost::system::error_condition c = code.default_error_condition();
  if (c.category() != boost::system::generic_category()) return IoErrorKind::Other;
  switch (static_cast<std::errc>(c.value())) {
    case std::errc::no_such_file_or_directory: return IoErrorKind::NotFound;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return IoErrorKind::PermissionDenied;
    case std::errc::connection_refused: return IoErrorKind::ConnectionRefused;
    case std::errc::connection_reset: return IoErrorKind::ConnectionReset;
    case std::errc::connection_aborted: return IoErrorKind::ConnectionAborted;
    case std::errc::not_connected: return IoErrorKind::NotConnected;
    case std::errc::address_in_use: return IoErrorKind::AddrInUse;
    case std::errc::address_not_available: return IoErrorKind::AddrNotAvailable;
    case std::errc::broken_pipe: return IoErrorKind::BrokenPipe;
    case std::errc::file_exists: return IoErrorKind::AlreadyExists;
    // On Linux this is the same number as "resource unavailable, try again", so the one case
    // serves both.
    case std::errc::operation_would_block: return IoErrorKind::WouldBlock;
    case std::errc::invalid_argument: return IoErrorKind::InvalidInput;
    case std::errc::timed_out: return IoErrorKind::TimedOut;
    case std::errc::interrupted: return IoErrorKind::Interrupted;
    case std::errc::not_supported: return IoErrorKind::Unsupported;
    case std::errc::not_enough_memory: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

std::string_view kind_name(TdsError::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 11> kNames{"Io",     "Protocol", "Encoding", "Conversion",
                                                           "Utf8",   "Utf16",    "ParseInt", "Server",
                                                           "Tls",    "Routing",  "BulkInput"};
  // The names are indexed by the kind without a range check: a new `Kind` needs its name here at
  // the same position.
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view parse_int_failure_name(ParseIntFailure failure) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"Empty", "InvalidDigit", "PosOverflow", "NegOverflow",
                                                          "Zero"};
  // Follows the order of `ParseIntFailure`, again without a range check.
  return kNames[static_cast<std::size_t>(failure)];
}

// A quoted text as diagnostics show it, quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Only quotes and backslashes get a backslash, so a"b gives "a\"b"; line breaks and other
    // control characters pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view io_error_kind_text(IoErrorKind kind) noexcept { return io_words(kind).text; }
std::string_view io_error_kind_name(IoErrorKind kind) noexcept { return io_words(kind).name; }

// For failures with no message of their own: the kind's general text stands in.
IoFailure IoFailure::bare(IoErrorKind kind) { return {kind, std::string(io_error_kind_text(kind))}; }

// The code's own message is kept, so the detail survives even when the kind is only `Other`.
IoFailure IoFailure::from_error_code(const boost::system::error_code& code) { return {io_kind_of(code), code.message()}; }

std::string token_error_text(const TokenError& t) {
  return fmt::format("'{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})", t.message, t.server,
                     t.procedure, t.line, t.code, t.state, t.class_);
}

std::string_view parse_int_failure_text(ParseIntFailure failure) noexcept {
  switch (failure) {
    case ParseIntFailure::Empty: return "cannot parse integer from empty string";
    case ParseIntFailure::InvalidDigit: return "invalid digit found in string";
    case ParseIntFailure::PosOverflow: return "number too large to fit in target type";
    case ParseIntFailure::NegOverflow: return "number too small to fit in target type";
    case ParseIntFailure::Zero: return "number would be zero for non-zero type";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a missing enumerator.
  return "invalid digit found in string";
}

TdsError TdsError::io(IoErrorKind kind, std::string message) {
  TdsError e(Kind::Io, std::move(message));
  e.io_kind_ = kind;
  return e;
}

TdsError TdsError::parse_int(ParseIntFailure failure) {
  TdsError e(Kind::ParseInt, {});
  e.parse_int_ = failure;
  return e;
}

TdsError TdsError::server(TokenError token) {
  TdsError e(Kind::Server, {});
  // `display` and `debug_text` dereference `token_` for this kind without looking, so a `Server`
  // error must carry one.
  e.token_ = std::move(token);
  return e;
}

TdsError TdsError::routing(std::string host, std::uint16_t port) {
  // The host is kept in `text_`, where other kinds hold their message; both text functions read it
  // from there.
  TdsError e(Kind::Routing, std::move(host));
  e.port_ = port;
  return e;
}

std::string TdsError::display() const {
  switch (kind_) {
    case Kind::Io: return "An error occurred during the attempt of performing I/O: " + text_;
    case Kind::Protocol: return "Protocol error: " + text_;
    case Kind::Encoding: return "Encoding error: " + text_;
    case Kind::Conversion: return "Conversion error: " + text_;
    // The two encoding failures show a fixed text; whatever `text_` holds is not shown, here or in
    // `debug_text`.
    case Kind::Utf8: return "UTF-8 error";
    case Kind::Utf16: return "UTF-16 error";
    case Kind::ParseInt: return "Error parsing an integer: " + std::string(parse_int_failure_text(parse_int_));
    case Kind::Server: return "Token error: " + token_error_text(*token_);
    case Kind::Tls: return "Error forming TLS connection: " + text_;
    case Kind::Routing: return fmt::format("Server requested a connection to an alternative address: `{}:{}`", text_, port_);
    case Kind::BulkInput: return "BULK UPLOAD input failure: " + text_;
  }
  return text_;
}

std::string TdsError::debug_text() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::Io: return fmt::format("Io {{ kind: {}, message: {} }}", io_error_kind_name(io_kind_), quoted(text_));
    case Kind::Routing: return fmt::format("Routing {{ host: {}, port: {} }}", quoted(text_), port_);
    case Kind::Utf8:
    case Kind::Utf16: return std::string(name);
    case Kind::ParseInt: return fmt::format("ParseInt({})", parse_int_failure_name(parse_int_));
    case Kind::Server: {
      const TokenError& t = *token_;
      return fmt::format(
          "Server(TokenError {{ code: {}, state: {}, class: {}, message: {}, server: {}, procedure: {}, line: {} }})",
          t.code, t.state, t.class_, quoted(t.message), quoted(t.server), quoted(t.procedure), t.line);
    }
    // The kinds that carry only a message, for example Protocol("bad token").
    default: return fmt::format("{}({})", name, quoted(text_));
  }
}

TdsError tds_error_from_io(const IoFailure& failure) { return TdsError::io(failure.kind, failure.message); }

}  // namespace tesmark
