/*
 * Pins the exact wording of the errors and the mapping of I/O failures into them. Errors are built
 * through their named factories and compared in two forms, the line meant for a reader and the
 * diagnostic form with the kind's name and quoted fields. I/O failures come in three ways: with a
 * text, as a bare kind, and from a socket error code. Any change of wording, spacing or quoting
 * breaks these comparisons.
 */
#include "tesmark/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <vector>

namespace tesmark {
namespace {

// display is the reader's line and debug the diagnostic form of the same error.
struct TdsErrorTextCase {
  TdsError error;
  std::string display;
  std::string debug;
};

TEST(TdsErrorText, EveryKindDisplaysItsLineAndItsDiagnosticForm) {
  // The procedure is left empty on purpose of the format: its display line then has two spaces
  // after "executing", and the diagnostic form shows an empty pair of quotes.
  const TokenError token{208, 1, 16, "Invalid object name 'x'.", "db1", "", 3};
  // The encoding case has quotes in its text: display prints them as they are, while the
  // diagnostic form escapes them. The two UTF kinds carry no text, so their diagnostic form is the
  // bare name.
  const std::vector<TdsErrorTextCase> cases = {
      {TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"),
       "An error occurred during the attempt of performing I/O: No more packets in the wire",
       R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })"},
      {TdsError::protocol("header: invalid packet status"), "Protocol error: header: invalid packet status",
       R"(Protocol("header: invalid packet status"))"},
      {TdsError::encoding("bad \"x\""), "Encoding error: bad \"x\"", R"(Encoding("bad \"x\""))"},
      {TdsError::conversion("c"), "Conversion error: c", R"(Conversion("c"))"},
      {TdsError::utf8(), "UTF-8 error", "Utf8"},
      {TdsError::utf16(), "UTF-16 error", "Utf16"},
      {TdsError::parse_int(ParseIntFailure::InvalidDigit), "Error parsing an integer: invalid digit found in string",
       "ParseInt(InvalidDigit)"},
      {TdsError::parse_int(ParseIntFailure::Empty), "Error parsing an integer: cannot parse integer from empty string",
       "ParseInt(Empty)"},
      {TdsError::server(token),
       "Token error: 'Invalid object name 'x'.' on server db1 executing  on line 3 (code: 208, state: 1, class: 16)",
       R"(Server(TokenError { code: 208, state: 1, class: 16, message: "Invalid object name 'x'.", server: "db1", procedure: "", line: 3 }))"},
      {TdsError::tls("handshake failed"), "Error forming TLS connection: handshake failed", R"(Tls("handshake failed"))"},
      {TdsError::routing("h", 1433), "Server requested a connection to an alternative address: `h:1433`",
       R"(Routing { host: "h", port: 1433 })"},
      {TdsError::bulk_input("b"), "BULK UPLOAD input failure: b", R"(BulkInput("b"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Formatting must give the display form, not the diagnostic one.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

TEST(TdsErrorFromIo, KeepsTheKindAndTakesTheFailuresText) {
  const TdsError eof = tds_error_from_io({IoErrorKind::UnexpectedEof, "No more packets in the wire"});
  EXPECT_EQ(eof.kind(), TdsError::Kind::Io);
  EXPECT_EQ(eof.io_kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.text(), "No more packets in the wire");

  // A failure that has a kind but no message of its own; text is the standard wording expected for
  // that kind.
  struct BareCase {
    IoErrorKind kind;
    std::string text;
  };
  for (const auto& c : std::vector<BareCase>{{IoErrorKind::TimedOut, "timed out"},
                                             {IoErrorKind::UnexpectedEof, "unexpected end of file"},
                                             {IoErrorKind::BrokenPipe, "broken pipe"},
                                             {IoErrorKind::WriteZero, "write zero"},
                                             {IoErrorKind::InvalidData, "invalid data"},
                                             {IoErrorKind::InvalidInput, "invalid input parameter"},
                                             {IoErrorKind::NotFound, "entity not found"},
                                             {IoErrorKind::Other, "other error"}}) {
    // The kind must survive the conversion, and the standard wording must end up after the usual
    // I/O prefix.
    const TdsError e = tds_error_from_io(IoFailure::bare(c.kind));
    EXPECT_EQ(e.io_kind(), c.kind);
    EXPECT_EQ(e.display(), "An error occurred during the attempt of performing I/O: " + c.text);
  }
}

TEST(TdsErrorFromIo, SocketCodesMapToTheirKindsWithTheSystemsText) {
  const boost::system::error_code reset = boost::asio::error::connection_reset;
  const IoFailure f = IoFailure::from_error_code(reset);
  EXPECT_EQ(f.kind, IoErrorKind::ConnectionReset);
  // Compared with the code's own message because that text comes from the operating system and
  // differs between platforms.
  EXPECT_EQ(f.message, reset.message());
  // Boost reports a closed stream with its own eof code rather than a system error number, so it
  // needs a mapping apart from the socket codes.
  EXPECT_EQ(IoFailure::from_error_code(boost::asio::error::eof).kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(IoFailure::from_error_code(boost::asio::error::connection_refused).kind,
            IoErrorKind::ConnectionRefused);
  EXPECT_EQ(IoFailure::from_error_code(boost::asio::error::broken_pipe).kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace tesmark
