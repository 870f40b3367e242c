#pragma once
// The "content-disposition" value that hands a browser a file to save under a given name.
//
// A name outside ASCII cannot go raw into `filename`: header values are bytes, and browsers read
// such bytes by guesswork (as Latin-1, as UTF-8, or not at all). RFC 6266 gives the name in UTF-8
// as `filename*`, which browsers prefer, beside an ASCII `filename` for those that do not.
//
// Pure; safe from any thread.

#include <string>
#include <string_view>

namespace tabrix::api::http {

/// `attachment; filename="{name}"` for a name of printable ASCII without quotes or backslashes,
/// byte for byte. Otherwise `attachment; filename="{ascii}"; filename*=UTF-8''{encoded}`: in
/// `ascii` every other character (outside ASCII, a control character, a quote, a backslash; a
/// malformed UTF-8 byte counts as one) is "_", and `encoded` is the name's UTF-8 bytes
/// percent-encoded (upper-case hex) but for RFC 5987's attr-char (letters, digits and
/// "!#$&+-.^_`|~"), so any name gives a well-formed header.
[[nodiscard]] std::string attachment_disposition(std::string_view file_name);

}  // namespace tabrix::api::http
