/*
 * Maps source connection settings to and from JSON through constant tables, and edits the two
 * kinds of text in them that can hold a secret: connection strings and PEM blocks. Reading takes
 * those texts as given, but writing passes them through the drop functions, so what is written and
 * read back lacks its passwords and private keys. Both password functions rebuild the string from
 * the pieces that connection_string_attributes cuts, so they agree on where each value ends. The
 * json_form overloads hand the tables out by type.
 */
#include "tabrix-core/source/source_connection.hpp"

#include <algorithm>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Only spaces and tabs go; a line break stays part of the text and would keep a key from matching.
std::string_view trim_ascii_spaces(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The connection string with each password attribute's value shown as "***", or (when `drop`)
// with the whole attribute and its ";" left out.
std::string without_passwords(std::string_view text, bool drop) {
  std::string out;
  out.reserve(text.size());
  // The pieces cover the text in order and without gaps, so a string with no password attribute
  // comes out byte for byte the same.
  for (const ConnectionStringAttribute& a : connection_string_attributes(text)) {
    // The whole trimmed key must match: " PWD =x" counts, "Old Password=x" does not. A piece
    // without "=" has an empty key and is copied as it stands.
    const bool password = equal_ignoring_ascii_case(a.key, "pwd") || equal_ignoring_ascii_case(a.key, "password");
    if (!password) {
      out.append(a.text);
    } else if (!drop) {
      // `value_at` counts from the start of the piece and lies just past the "=", so "Pwd= x;"
      // becomes "Pwd=***;", with the blank before the value replaced too.
      out.append(a.text.substr(0, a.value_at));
      out += "***";
      if (a.text.ends_with(';')) out += ';';
    }
  }
  return out;
}

// Optional texts that may carry a secret: read as any optional text, written without it.
std::expected<void, json::Error> read_text(json::Source& s, std::optional<std::string>& out) {
  return json::read_json(s, out);
}
// The stored value keeps its password; only the written copy loses it. A text that is nothing but
// "Pwd=x" is written as an empty string, not as null.
void write_connection_string(json::Sink& k, const std::optional<std::string>& in) {
  if (in)
    k.string(drop_connection_string_passwords(*in));
  else
    k.null();
}
void write_pem(json::Sink& k, const std::optional<std::string>& in) {
  if (in)
    k.string(drop_private_keys(*in));
  else
    k.null();
}

constexpr std::string_view kSourceTypeWords[] = {"sqlserver", "postgresql", "mysql", "oracle", "odbc"};
constexpr json::EnumForm kSourceType = json::enum_form<SourceType>(kSourceTypeWords);

// Both PEM members are filtered on writing, so a key pasted in along with a certificate is lost
// with the first write while the certificate stays.
constexpr FieldForm kTlsFields[] = {
    field<&TlsSettings::mode>("mode").defaulted(),
    field<&TlsSettings::ca_pem>("caPem").skip_if_empty().codec<read_text, write_pem>(),
    field<&TlsSettings::pinned_thumbprint>("pinnedThumbprint").skip_if_empty(),
    field<&TlsSettings::pinned_pem>("pinnedPem").skip_if_empty().codec<read_text, write_pem>(),
    field<&TlsSettings::trust_server_certificate>("trustServerCertificate").defaulted().skip_if_empty(),
};
constexpr RecordForm kTls{.expecting = "struct TlsSettings", .fields = kTlsFields, .hide_found_texts = true};

// `dsn` is written unchanged; only the connection string is filtered.
constexpr FieldForm kOdbcFields[] = {
    field<&OdbcSettings::dsn>("dsn").skip_if_empty(),
    field<&OdbcSettings::connection_string>("connectionString")
        .skip_if_empty()
        .codec<read_text, write_connection_string>(),
};
constexpr RecordForm kOdbc{.expecting = "struct OdbcSettings", .fields = kOdbcFields, .hide_found_texts = true};

constexpr FieldForm kSpecFields[] = {
    field<&ConnectionSpec::source_type>("sourceType"),
    field<&ConnectionSpec::host>("host").defaulted(),
    field<&ConnectionSpec::port>("port").defaulted(),
    field<&ConnectionSpec::database>("database").defaulted(),
    field<&ConnectionSpec::instance>("instance").skip_if_empty(),
    // Without a `tls` key the mode stays empty; only a given `tls` object defaults it to "strict".
    field<&ConnectionSpec::tls>("tls").defaulted(),
    field<&ConnectionSpec::odbc>("odbc").defaulted(),
    field<&ConnectionSpec::time_zone>("timeZone").defaulted(),
};
constexpr RecordForm kSpec{
    .expecting = "struct ConnectionSpec", .fields = kSpecFields, .array_form = false, .hide_found_texts = true};

// The members of `settings` sit beside "connectionId" and "name" in one object, so none of them
// may take either of those names.
constexpr FieldForm kPortableFields[] = {
    field<&PortableConnection::connection_id>("connectionId"),
    field<&PortableConnection::name>("name"),
    json::flatten<&PortableConnection::settings>(),
};
constexpr RecordForm kPortable{
    .expecting = "struct PortableConnection", .fields = kPortableFields, .array_form = false, .hide_found_texts = true};

constexpr FieldForm kLocalFields[] = {
    field<&LocalConnection::connection_id>("connectionId"),
    field<&LocalConnection::connection>("connection").skip_if_empty(),
};
constexpr RecordForm kLocal{"struct variant SourceConnection::Local", kLocalFields};

constexpr FieldForm kGatewayFields[] = {
    field<&GatewayConnection::data_source_id>("dataSourceId"),
    field<&GatewayConnection::allow_public_reports>("allowPublicReports").defaulted().skip_if_empty(),
};
constexpr RecordForm kGateway{"struct variant SourceConnection::Gateway", kGatewayFields};

constexpr json::VariantForm kSourceConnectionVariants[] = {
    json::variant("local", "Local", kLocal),
    json::variant("gateway", "Gateway", kGateway),
};
// The tag lies inside the same object as the variant's own members, as in
// {"kind":"gateway","dataSourceId":...}, so no variant may have a member called "kind".
constexpr json::UnionForm kSourceConnection = json::union_form<SourceConnection>(
    "SourceConnection", json::UnionStyle::Internal, "kind", kSourceConnectionVariants);

}  // namespace

// The argument is an empty tag that only selects the overload. The references are to constants
// that live as long as the program, so callers may keep them.
const json::EnumForm& json_form(std::type_identity<SourceType>) { return kSourceType; }
const json::RecordForm& json_form(std::type_identity<TlsSettings>) { return kTls; }
const json::RecordForm& json_form(std::type_identity<OdbcSettings>) { return kOdbc; }
const json::RecordForm& json_form(std::type_identity<ConnectionSpec>) { return kSpec; }
const json::RecordForm& json_form(std::type_identity<PortableConnection>) { return kPortable; }
const json::UnionForm& json_form(std::type_identity<SourceConnection>) { return kSourceConnection; }

// Each piece keeps its closing ";", so joining them gives the input back. "Server=db1; Pwd = x;"
// gives "Server=db1;" with key "Server" and value_at 7, then " Pwd = x;" with key "Pwd" and
// value_at 6.
std::vector<ConnectionStringAttribute> connection_string_attributes(std::string_view text) {
  std::vector<ConnectionStringAttribute> attributes;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t key_end = text.find_first_of("=;", i);
    // With no "=" before the next ";" or the end, the piece has no key and its value_at is its own
    // length: "abc;" gives 4. A stray ";" is a piece of one character.
    if (key_end == std::string_view::npos || text[key_end] == ';') {
      const std::size_t end = key_end == std::string_view::npos ? text.size() : key_end + 1;
      attributes.push_back({text.substr(i, end - i), {}, end - i});
      i = end;
      continue;
    }
    // `j` moves past blanks only to see whether the value opens with a brace; value_at still
    // points right after the "=". A braced value may hold a ";" as in "Pwd={a;b};", so the search
    // for the closing one starts after it.
    std::size_t j = key_end + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '{') j = enclosed_value_end(text, j);
    // Without a closing ";" find gives npos, which min turns into the end of the text: "A=1" ends
    // at 3, "A=1;" at 4. Later "=" signs belong to the value.
    const std::size_t value_end = std::min(text.find(';', j), text.size());
    const std::size_t end = value_end < text.size() ? value_end + 1 : value_end;
    attributes.push_back({text.substr(i, end - i), trim_ascii_spaces(text.substr(i, key_end - i)), key_end + 1 - i});
    i = end;
  }
  return attributes;
}

// "Uid=sa;Pwd=x;" becomes "Uid=sa;Pwd=***;" here and "Uid=sa;" in the drop function below.
std::string mask_connection_string_passwords(std::string_view text) { return without_passwords(text, false); }

std::string drop_connection_string_passwords(std::string_view text) { return without_passwords(text, true); }

std::string drop_private_keys(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string out;
  // Everything before `i` has been either copied or dropped; each round moves it past at least one
  // BEGIN marker, so the loop ends.
  std::size_t i = 0;
  while (i < pem.size()) {
    const std::size_t begin = pem.find(kBegin, i);
    if (begin == std::string_view::npos) {
      out.append(pem.substr(i));
      break;
    }
    // The label ends at its dashes, or at the line's end in a broken header.
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end =
        std::min({pem.find(kDashes, label_start), pem.find('\n', label_start), pem.size()});
    // The words may stand anywhere in the label, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY"
    // count as well. Any other block is copied up to the end of its label, and its body follows as
    // plain text in the next round.
    if (pem.substr(label_start, label_end - label_start).find("PRIVATE KEY") == std::string_view::npos) {
      out.append(pem.substr(i, label_end - i));
      i = label_end;
      continue;
    }
    out.append(pem.substr(i, begin - i));
    // The key runs through its END line; a key without one runs to the end of the text.
    std::size_t end = pem.find(kEnd, label_end);
    // The search starts past the END marker, so it finds the dashes that close the line and not
    // the five that open it.
    if (end != std::string_view::npos) end = pem.find(kDashes, end + kEnd.size());
    if (end == std::string_view::npos) break;
    i = end + kDashes.size();
    // One line break after the key goes with it, so that no empty line is left between the blocks
    // around it.
    if (pem.substr(i).starts_with("\r\n"))
      i += 2;
    else if (pem.substr(i).starts_with("\n"))
      i += 1;
  }
  return out;
}

}  // namespace tabrix::core
