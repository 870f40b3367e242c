#pragma once
// The sharing answers that are records of the API's own: one grant a person holds on a report
// (GET /permissions, GET /reports/{id}/permissions) and one tracked-link recipient (the link
// recipient routes). A link's state answers as `engine::PublicLinkView`, described beside it; the
// texts of `AccessLevel`, `AccountRole` and `GrantRule` are their core forms, read byte for byte.
//
// None fails to write.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::api {

/// One grant on a report. Every member is written; a grant that does not end has `expiresAt` null.
struct GrantEntry {
  std::uint64_t report_id = 0;
  std::uint64_t grantee_id = 0;
  core::AccessLevel mode = core::AccessLevel::View;
  std::uint64_t granted_by = 0;
  std::optional<core::UtcDateTime> expires_at;
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

/// One recipient of a report's tracked link: the report and the tag first, then the stored
/// recipient's own members in place (its absent times left out, never null).
struct LinkRecipientEntry {
  std::uint64_t report_id = 0;
  std::string tag;
  core::LinkRecipient recipient;
  friend bool operator==(const LinkRecipientEntry&, const LinkRecipientEntry&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<GrantEntry>);
const core::json::RecordForm& json_form(std::type_identity<LinkRecipientEntry>);

}  // namespace tabrix::api
