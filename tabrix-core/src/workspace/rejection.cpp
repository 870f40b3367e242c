/*
 * Turns a rejection into its JSON object and its plain text. Both outputs take the word from
 * name() and ask carries_detail(), so a detail shows up in both or in neither.
 */
#include "tabrix-core/workspace/rejection.hpp"

namespace tabrix::core {

bool Rejection::carries_detail(Reason r) noexcept {
  return r == Reason::InvalidValue || r == Reason::UnknownField || r == Reason::InvalidKey ||
         r == Reason::KeyField;
}

std::string_view Rejection::name(Reason r) noexcept {
  // There is no default case, so a compiler can warn when a new Reason lacks a word; a value
  // outside the enum falls through to the empty text.
  switch (r) {
    case Reason::Generation: return "generation";
    case Reason::Deleted: return "deleted";
    case Reason::NotFound: return "notFound";
    case Reason::Forbidden: return "forbidden";
    case Reason::RowAccess: return "rowAccess";
    case Reason::InvalidValue: return "invalidValue";
    case Reason::UnknownField: return "unknownField";
    case Reason::InvalidKey: return "invalidKey";
    case Reason::SnapshotBlank: return "snapshotBlank";
    case Reason::SnapshotLocked: return "snapshotLocked";
    case Reason::KeyField: return "keyField";
  }
  return "";
}

json::Value Rejection::to_json() const {
  json::Object o;
  o.push_back_unchecked("reason", std::string(name(reason_)));
  if (carries_detail(reason_)) o.push_back_unchecked("detail", detail_);
  return o;
}

// InvalidValue with detail "x" reads "invalidValue: x", while Forbidden is just "forbidden".
std::string rejection_text(const Rejection& r) {
  std::string out(Rejection::name(r.reason()));
  if (Rejection::carries_detail(r.reason())) {
    out += ": ";
    out += r.detail();
  }
  return out;
}

std::string rejection_text(const std::optional<Rejection>& r) {
  return r ? rejection_text(*r) : std::string("rejected");
}

}  // namespace tabrix::core
