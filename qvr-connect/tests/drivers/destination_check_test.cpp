// Where a connection may go, address by address, and the ODBC connection string with its
// refusals.
#include "drivers/destination_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace qvr::connect {
namespace {

namespace core = tabrix::core;

// Tables of cases pin down two separate rules: which single addresses a connection may go to, and
// how an ODBC connection string is built or refused. The address tests parse each literal and
// compare a yes or no, first for plain addresses and then for IPv4 addresses wrapped in IPv6
// forms. The ODBC tests fill a connection record, pass the secret separately, and compare either
// the exact string or the exact error. No state is shared between cases, so a row can be added or
// moved freely.
TEST(DestinationCheck, RefusesMetadataAndReservedAddressesOnly) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"10.1.2.3", true},         {"192.168.1.10", true},
      {"172.16.0.1", true},        {"169.254.1.1", true},      {"100.64.0.1", true},
      {"169.254.169.254", false},  {"169.254.170.2", false},   {"100.100.100.200", false},
      {"169.254.169.253", true},   {"100.100.100.201", true},  {"0.0.0.0", false},
      {"0.255.255.255", false},    {"1.0.0.0", true},          {"192.0.0.8", false},
      {"192.0.1.0", true},         {"198.17.255.255", true},   {"198.18.0.0", false},
      {"198.19.255.255", false},   {"198.20.0.0", true},       {"223.255.255.255", true},
      {"224.0.0.1", false},        {"240.0.0.1", false},       {"255.255.255.255", false},
      {"::1", true},               {"::", false},              {"::ffff:169.254.169.254", false},
      {"::ffff:10.0.0.1", true},   {"::ffff:0.0.0.0", false},  {"::ffff:224.0.0.1", false},
      {"fd00:ec2::254", false},    {"fd00:ec2::253", true},    {"ff02::1", false},
      {"ff00::", false},           {"100::1", false},          {"101::1", true},
      {"2001:db8::1", false},      {"2001:db8:ffff::1", false}, {"2001:db9::1", true},
      {"fe80::1", true},           {"fc00::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_destination_address(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
}

// Each IPv6 form that carries an IPv4 address reaches that address, so it is judged as it is.
TEST(DestinationCheck, JudgesAnIpv4AddressCarriedInIpv6AsThatAddress) {
  struct Case {
    const char* ipv4;
    bool allowed;
  };
  const Case cases[] = {
      {"169.254.169.254", false}, {"169.254.170.2", false}, {"100.100.100.200", false},
      {"0.0.0.2", false},         {"192.0.0.8", false},     {"198.18.0.1", false},
      {"224.0.0.1", false},       {"255.255.255.255", false}, {"127.0.0.1", true},
      {"10.1.2.3", true},         {"192.168.1.10", true},   {"169.254.1.1", true},
      {"100.64.0.1", true},       {"8.8.8.8", true},
  };
  for (const auto& c : cases) {
    const auto b = boost::asio::ip::make_address_v4(c.ipv4).to_bytes();
    const std::string hex = fmt::format("{:02x}{:02x}:{:02x}{:02x}", b[0], b[1], b[2], b[3]);
    // The first three forms hold the IPv4 address in the last 32 bits, but 6to4 holds it right
    // after 2002, so whatever subnet and host follow must not change the answer.
    const std::string forms[] = {
        fmt::format("::ffff:{}", c.ipv4),       // mapped
        fmt::format("::{}", c.ipv4),            // compatible
        fmt::format("64:ff9b::{}", c.ipv4),     // NAT64
        fmt::format("2002:{}::", hex),          // 6to4
        fmt::format("2002:{}:1:2:3:4:5", hex),  // 6to4, with subnet and host
    };
    for (const auto& form : forms) {
      EXPECT_EQ(check_destination_address(boost::asio::ip::make_address(form)), c.allowed) << form;
    }
  }
  // Near those forms but carrying no IPv4 address: judged as IPv6 addresses.
  for (const char* other : {"64:ff9b:1::a9fe:a9fe", "2003:a9fe:a9fe::", "::1:0:a9fe:a9fe", "::1"}) {
    EXPECT_TRUE(check_destination_address(boost::asio::ip::make_address(other))) << other;
  }
}

// The span only points into the text, which must outlive it.
std::span<const std::uint8_t> odbc_secret_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(OdbcConnectionString, IsBuiltFromTheDataSourceOrTextAndTheSignIn) {
  // The byte 0xff never occurs in UTF-8. The string is a named local because the case keeps only a
  // view of it.
  const std::string invalid_utf8 = "p\xff";
  struct Case {
    std::optional<std::string> dsn;
    std::optional<std::string> text;
    core::Credential credential;
    std::optional<std::string_view> secret;
    std::string built;  // with an error: its message
    std::optional<ConnectorErrorKind> refused = std::nullopt;
  };
  const std::string_view kEnter = "Enter an ODBC data source name or a connection string.";
  const std::string_view kLeaveOut = "Leave the password out of the connection string; enter it in the sign-in step.";
  // A slash or backslash is refused in the Driver value only: "Server={a/b}" passes. The key is
  // matched whatever its case and the blanks around it, as in " driver = {C:\odbc\evil.dll}".
  const std::string_view kFile =
      "Name a driver registered with the ODBC driver manager; file paths, FILEDSN and SAVEFILE are not accepted.";
  const std::string_view kBrace = "ODBC user names, passwords and data source names cannot hold '}'.";
  const std::string kUnreadable =
      "The stored password is not valid UTF-8 text; enter the password again in the sign-in step.";
  // Passwords are not named here because they may hold ';': " pa=ss; " is accepted and written in
  // braces.
  const std::string semicolon = "ODBC user names and data source names cannot hold ';'.";
  const auto bad = ConnectorErrorKind::invalidInput;
  const core::Credential none = core::NoCredential{};
  const core::Credential ann = core::PasswordCredential{"ann x=y"};
  // Pasted in as it stands, this user name would end the UID value and add an SSLMode attribute of
  // its own, so it has to be refused.
  const core::Credential injecting = core::PasswordCredential{"u;SSLMode=disable;x="};
  const core::Credential bob = core::PasswordCredential{"bob"};
  const core::Credential braced = core::PasswordCredential{"ann}x"};
  const std::string brace(kBrace);
  // A data source name that is not blank wins over the text, and a blank one falls back to it.
  // Both are trimmed and closed with one ';'. Sign-in values get braces only when they need them:
  // "bob" stays bare, while "ann x=y" becomes {ann x=y}, and the blanks around " pa=ss; " are
  // kept. An integrated sign-in ignores the secret, and a password sign-in without one fails as an
  // authentication error, not as invalid input.
  const Case cases[] = {
      {"  Sales}DB ", "ignored", none, std::nullopt, brace, bad},
      {"  Sales DB ", "ignored", none, std::nullopt, "DSN=Sales DB;"},
      {"   ", "Driver={PostgreSQL Unicode};Server=db", none, std::nullopt, "Driver={PostgreSQL Unicode};Server=db;"},
      {std::nullopt, " Driver=x;Server=db; ", none, std::nullopt, "Driver=x;Server=db;"},
      {"Sales", std::nullopt, ann, " pa=ss; ", "DSN=Sales;UID={ann x=y};PWD={ pa=ss; };"},
      {std::nullopt, "Driver={PostgreSQL Unicode};Server=db;SSLMode=require", injecting, "pw", semicolon, bad},
      {"Sales;SSLMode=disable;x=", std::nullopt, bob, "pw", semicolon, bad},
      {"Sales", std::nullopt, bob, "s3cret", "DSN=Sales;UID=bob;PWD=s3cret;"},
      {"Sales", std::nullopt, ann, invalid_utf8, kUnreadable, bad},
      {"Sales", std::nullopt, braced, "pw", brace, bad},
      {"Sales", std::nullopt, bob, "pa}ss", brace, bad},
      {"Sales", std::nullopt, core::IntegratedCredential{}, "unused", "DSN=Sales;"},
      {"Sales", std::nullopt, ann, std::nullopt, "Enter the password for ann x=y.", ConnectorErrorKind::authFailed},
      {std::nullopt, std::nullopt, none, std::nullopt, std::string(kEnter), bad},
      {" ", " \t", none, std::nullopt, std::string(kEnter), bad},
      {std::nullopt, "Driver=x;PWD=s", none, std::nullopt, std::string(kLeaveOut), bad},
      {std::nullopt, "Driver=x;uid=a;PassWord=s", none, std::nullopt, std::string(kLeaveOut), bad},
      {std::nullopt, "Driver=/usr/lib/x/libevil.so;Server=db", none, std::nullopt, std::string(kFile), bad},
      {std::nullopt, " driver = {C:\\odbc\\evil.dll};Server=db", none, std::nullopt, std::string(kFile), bad},
      {std::nullopt, "FILEDSN=/tmp/x.dsn", none, std::nullopt, std::string(kFile), bad},
      {std::nullopt, "Driver=x;SaveFile=out.dsn", none, std::nullopt, std::string(kFile), bad},
      {std::nullopt, "Driver=x;Server={a/b}", none, std::nullopt, "Driver=x;Server={a/b};"},
  };
  for (const auto& c : cases) {
    core::Connection connection;
    connection.settings.source_type = core::SourceType::Odbc;
    connection.settings.odbc = {c.dsn, c.text};
    connection.credential = c.credential;
    // Stays empty when the case has no secret, which the builder must tell apart from a secret
    // that was given.
    std::optional<std::span<const std::uint8_t>> secret;
    if (c.secret) secret = odbc_secret_bytes(*c.secret);
    const auto built = build_odbc_connection_string(connection, secret);
    const std::string label = c.dsn.value_or("-") + " / " + c.text.value_or("-");
    if (c.refused) {
      ASSERT_FALSE(built) << label;
      EXPECT_EQ(built.error(), connect_error(*c.refused, c.built)) << label;
    } else {
      // The streamed part runs only when the check fails, so error() is not read from a string
      // that was built.
      ASSERT_TRUE(built) << label << ": " << built.error().message;
      EXPECT_EQ(built->view(), c.built) << label;
    }
  }
}

// The driver manager reads attributes, not text: every spelling it takes as a password key is
// refused, and a value in braces, whatever it holds, is not a key.
TEST(OdbcConnectionString, RefusesAPasswordAttributeHoweverItIsSpelt) {
  struct Case {
    const char* text;
    bool refused;
  };
  // Inside braces "}}" stands for one brace and does not close the value. In "Driver={a}}b};PWD
  // =s" the value ends after b, so PWD is a key and is refused; in "Server={a}};PWD =s}" the value
  // runs to the last brace and PWD is part of it. Blanks, tabs and newlines before '=' do not hide
  // a key, and the whole name must match, so OldPwd and Passwords pass.
  const Case cases[] = {
      {"Driver=x;PWD =s", true},
      {"Driver=x; pwd\t= s", true},
      {"Driver=x;Password  =s", true},
      {"Driver=x;\tPassWord = {a;b}}c}", true},
      {"PWD =s;Driver=x", true},
      {"Driver=x;PWD\n=s", true},
      {"Driver={a}}b};PWD =s", true},
      {"Driver=x;Server={a;PWD =s}", false},
      {"Driver=x;Server={a}};PWD =s}", false},
      {"Driver=x;OldPwd =s;Passwords =t", false},
  };
  for (const auto& c : cases) {
    core::Connection connection;
    connection.settings.source_type = core::SourceType::Odbc;
    connection.settings.odbc = {std::nullopt, std::string(c.text)};
    const auto built = build_odbc_connection_string(connection, std::nullopt);
    if (c.refused) {
      ASSERT_FALSE(built) << c.text;
      EXPECT_EQ(built.error(),
                connect_error(ConnectorErrorKind::invalidInput,
                              "Leave the password out of the connection string; enter it in the sign-in step."))
          << c.text;
    } else {
      ASSERT_TRUE(built) << c.text << ": " << built.error().message;
      // Accepted text comes back as it was written, odd spacing and doubled braces included, with
      // only the closing ';' added.
      EXPECT_EQ(built->view(), std::string(c.text) + ";") << c.text;
    }
  }
}

}  // namespace
}  // namespace qvr::connect
