#pragma once
// Personal data in a dataset's fields: e-mail addresses, telephone numbers, identity and tax
// numbers, birth dates, postal addresses. Such fields are withheld from Ask, flagged in the query
// catalog and the dataset profile, and masked where sample values are shown.
//
// A field is found personal by the words of its name or by how many of its sample values look
// personal; how many samples must look so is the caller's decision, fed by `count_personal_sample`.
// The dataset's Ask field policy then has the last word.
//
// Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

/// Whether a field's name says it holds personal data. The name is lower-cased (full Unicode
/// mapping) and is personal when it holds "email", "e-mail", "phone", "mobile", "ssn", "passport",
/// "birth", "address", "postcode" or "zip" anywhere; "cell", "tin" or "dob" as a whole word (next
/// to the ends or to characters other than letters, numbers and "_"); or "social" then "security",
/// or "tax" then "id", either joined or with exactly one character between them.
[[nodiscard]] bool looks_like_personal_field(std::string_view name);

/// Whether `text`, trimmed of White_Space, has the shape of an e-mail address: no white space
/// inside, an "@" that is not first, no second "@", and a "." in the part after the "@" whose last
/// occurrence is neither first nor last in that part.
[[nodiscard]] bool looks_like_email(std::string_view text) noexcept;

/// Whether `text`, trimmed of White_Space, has the shape of a telephone number: 7 to 15 ASCII
/// digits, nothing but digits, " ", "(", ")", "-" and "." after an optional leading "+", and either
/// that "+" or at least one character that is not a digit (a bare run of digits is no number).
[[nodiscard]] bool looks_like_phone_number(std::string_view text) noexcept;

/// The sample counts of one field, owned by the caller and started at zero.
struct PersonalSampleCounts {
  std::uint64_t seen = 0;      ///< non-blank samples looked at
  std::uint64_t personal = 0;  ///< of those, the ones shaped like an e-mail address or a number
  friend bool operator==(const PersonalSampleCounts&, const PersonalSampleCounts&) = default;
};

/// Counts one sample value: a blank value is not counted; any other adds 1 to `seen`, and 1 to
/// `personal` when its trimmed text looks like an e-mail address or a telephone number.
void count_personal_sample(PersonalSampleCounts& counts, std::string_view value) noexcept;

/// The final set of personal field names (lower-cased): `found` (what the word rule and the sample
/// counts found) changed by the schema's Ask field policy, if it has Ask settings, taken in the
/// byte order of the policy's names: "allow" removes the lower-cased name, "exclude" adds it.
[[nodiscard]] std::set<std::string> personal_data_matches(const DatasetSchema& schema,
                                                          std::set<std::string> found);

/// The text to show in place of `text`: each space-separated piece that looks like an e-mail
/// address becomes "***@***", every run of 7 or more ASCII digits becomes "#######", and the
/// result is cut to its first 40 characters.
[[nodiscard]] std::string mask_personal_text(std::string_view text);

}  // namespace tabrix::core
