#pragma once
// The words that end a "(N rows not changed: …)" line: a host reports each group of rows it left
// alone with a reason whose code comes before the first ":"; known codes get the words a user
// reads, anything else is shown as the host wrote it, so a new code is never hidden.

#include <string>
#include <string_view>

namespace tabrix::query {

/// The words for `reason`: those of its code (the text before the first ":", or all of it) when
/// that is exactly one of deleted, notFound, rowAccess, forbidden, generation, snapshotBlank;
/// otherwise a copy of the whole reason. Never fails.
[[nodiscard]] std::string not_changed_reason_text(std::string_view reason);

}  // namespace tabrix::query
