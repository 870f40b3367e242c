/*
 * Converts rejections to and from JSON and to plain text. Writing goes from a Rejection through
 * RejectionJson, a variant whose index equals the numeric value of the reason; reading takes the
 * same path backwards and rebuilds the Rejection through its factory functions. The reason enum,
 * the alternatives of the variant and the table of tags are tied together by position alone, so a
 * reason added or moved in one has to be added or moved in all of them, and in the switch that
 * reads it back.
 */
#include "tabrix-core/storage/rejection.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

// The JSON form is a union tagged by "reason", with "detail" for the reasons that carry one; its
// alternatives stand in the order of Rejection::Reason.

struct NoDetail {
  friend bool operator==(const NoDetail&, const NoDetail&) = default;
};

// Types repeat here, so an alternative can be told apart by its index but not by its type.
struct RejectionJson : std::variant<NoDetail, NoDetail, NoDetail, NoDetail, NoDetail, std::string, std::string,
                                    std::string, NoDetail, NoDetail, std::string> {
  using variant::variant;
};

constexpr json::VariantForm kRejectionVariants[] = {
    json::unit_variant("generation", "Generation"),
    json::unit_variant("deleted", "Deleted"),
    json::unit_variant("notFound", "NotFound"),
    json::unit_variant("forbidden", "Forbidden"),
    json::unit_variant("rowAccess", "RowAccess"),
    json::newtype_variant<std::string>("invalidValue", "InvalidValue"),
    json::newtype_variant<std::string>("unknownField", "UnknownField"),
    json::newtype_variant<std::string>("invalidKey", "InvalidKey"),
    json::unit_variant("snapshotBlank", "SnapshotBlank"),
    json::unit_variant("snapshotLocked", "SnapshotLocked"),
    json::newtype_variant<std::string>("keyField", "KeyField"),
};
constexpr json::UnionForm kRejectionJson = json::union_form<RejectionJson>(
    "Rejection", json::UnionStyle::Adjacent, "reason", kRejectionVariants, "detail");

const json::UnionForm& json_form(std::type_identity<RejectionJson>) { return kRejectionJson; }

// Picks the alternative by index at compile time; the detail is read just for alternatives that
// hold a string.
template <std::size_t I>
void emplace_reason(RejectionJson& out, const Rejection& r) {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, RejectionJson::variant>, std::string>)
    out.emplace<I>(r.detail());
  else
    out.emplace<I>();
}

template <std::size_t... I>
constexpr auto reason_emplacers(std::index_sequence<I...>) {
  return std::array{&emplace_reason<I>...};
}

constexpr auto kReasonEmplacers =
    reason_emplacers(std::make_index_sequence<std::variant_size_v<RejectionJson::variant>>{});

RejectionJson to_json_form(const Rejection& r) {
  RejectionJson out;
  kReasonEmplacers[static_cast<std::size_t>(r.reason())](out, r);
  return out;
}

Rejection from_json_form(const RejectionJson& r) {
  // Null for alternatives without a detail. The switch below dereferences it just for the four
  // reasons whose alternatives are strings, so a case and its alternative must agree.
  const std::string* detail = std::visit(
      [](const auto& a) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>)
          return &a;
        else
          return nullptr;
      },
      static_cast<const RejectionJson::variant&>(r));
  using Reason = Rejection::Reason;
  switch (static_cast<Reason>(r.index())) {
    case Reason::Generation: return Rejection::generation();
    case Reason::Deleted: return Rejection::deleted();
    case Reason::NotFound: return Rejection::not_found();
    case Reason::Forbidden: return Rejection::forbidden();
    case Reason::RowAccess: return Rejection::row_access();
    case Reason::InvalidValue: return Rejection::invalid_value(*detail);
    case Reason::UnknownField: return Rejection::unknown_field(*detail);
    case Reason::InvalidKey: return Rejection::invalid_key(*detail);
    case Reason::SnapshotBlank: return Rejection::snapshot_blank();
    case Reason::SnapshotLocked: return Rejection::snapshot_locked();
    case Reason::KeyField: return Rejection::key_field(*detail);
  }
  return Rejection::generation();  // unreachable: the union has exactly these alternatives
}

}  // namespace

// These reasons must be the ones with a string alternative in RejectionJson, or the text and JSON
// forms would disagree on which have a detail.
bool Rejection::carries_detail(Reason r) noexcept {
  return r == Reason::InvalidValue || r == Reason::UnknownField || r == Reason::InvalidKey ||
         r == Reason::KeyField;
}

// Indexes the JSON table, so changing a tag there also changes the output of rejection_text.
std::string_view Rejection::name(Reason r) noexcept { return kRejectionVariants[static_cast<std::size_t>(r)].tag; }

json::Value Rejection::to_json() const { return json::write_json_value(*this); }

std::expected<void, json::Error> read_json(json::Source& s, std::optional<Rejection>& out) {
  // A JSON null is consumed and clears the optional, which counts as a successful read.
  if (s.peek() == json::Token::Null) {
    out.reset();
    return s.read_null();
  }
  // Reads into a local first, so a failed read leaves the caller's value as it was.
  RejectionJson read;
  if (auto r = json::read_json(s, read); !r) return r;
  out = from_json_form(read);
  return {};
}

void write_json(json::Sink& k, const Rejection& in) { json::write_json(k, to_json_form(in)); }

std::string rejection_text(const Rejection& r) {
  std::string out(Rejection::name(r.reason()));
  // The separator follows the reason, not the text: an empty detail still gives the name, a colon
  // and a space.
  if (Rejection::carries_detail(r.reason())) {
    out += ": ";
    out += r.detail();
  }
  return out;
}

// Without a reason the text is a bare "rejected", so callers need not test the optional.
std::string rejection_text(const std::optional<Rejection>& r) {
  return r ? rejection_text(*r) : std::string("rejected");
}

}  // namespace tabrix::core
