/*
 * Describes in constant tables how the results, answers and scratch state of appends and reloads
 * look in JSON, and reads the collision answers a caller passes as text. The json_form overloads
 * hand out the tables by type, and read_collision_answers parses its list through the one for
 * CollisionAnswer.
 */
#include "tabrix-core/storage/append.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The members after `name` may be missing in what is read, but are written even when empty.
constexpr FieldForm kScratchColumnFields[] = {
    field<&ScratchColumn::name>("name"),
    field<&ScratchColumn::numbers>("numbers").defaulted(),
    field<&ScratchColumn::dates>("dates").defaulted(),
    field<&ScratchColumn::zoned_dates>("zonedDates").defaulted(),
    field<&ScratchColumn::texts>("texts").defaulted(),
};
constexpr RecordForm kScratchColumn{"struct ScratchColumn", kScratchColumnFields};

// No member has a default or is skipped, so each is written whatever its value.
constexpr FieldForm kAppendedKeyFields[] = {
    field<&AppendedKey::key>("key"),
    field<&AppendedKey::added>("added"),
    field<&AppendedKey::overwritten>("overwritten"),
};
constexpr RecordForm kAppendedKey{"struct AppendedKey", kAppendedKeyFields};

constexpr FieldForm kTypeChangeFields[] = {
    field<&TypeChange::field>("field"),
    field<&TypeChange::from>("from"),
    field<&TypeChange::to>("to"),
};
constexpr RecordForm kTypeChange{"struct TypeChange", kTypeChangeFields};

constexpr FieldForm kCollisionAnswerFields[] = {
    field<&CollisionAnswer::key>("key"),
    field<&CollisionAnswer::action>("action"),
};
constexpr RecordForm kCollisionAnswer{"struct CollisionAnswer", kCollisionAnswerFields};

// The members of `import` are written at the top level beside the ones listed here, so a name
// added on either side must not occur on the other. The listed ones may be missing when read.
constexpr FieldForm kAppendResultFields[] = {
    json::flatten<&AppendResult::import>(),
    field<&AppendResult::snapshots>("snapshots").defaulted(),
    field<&AppendResult::discarded>("discarded").defaulted(),
    field<&AppendResult::type_changes>("typeChanges").defaulted(),
    field<&AppendResult::new_fields>("newFields").defaulted(),
};
constexpr RecordForm kAppendResult{.expecting = "struct AppendResult", .fields = kAppendResultFields, .array_form = false};

// Flattens `import` just as the append result does, with the same rule against shared names.
constexpr FieldForm kReloadResultFields[] = {
    json::flatten<&ReloadResult::import>(),
    field<&ReloadResult::removed>("removed").defaulted(),
    field<&ReloadResult::added>("added").defaulted(),
    field<&ReloadResult::dropped>("dropped").defaulted(),
    field<&ReloadResult::deleted>("deleted").defaulted(),
    field<&ReloadResult::duplicate_keys>("duplicateKeys").defaulted(),
    field<&ReloadResult::type_changes>("typeChanges").defaulted(),
    field<&ReloadResult::new_fields>("newFields").defaulted(),
};
constexpr RecordForm kReloadResult{.expecting = "struct ReloadResult", .fields = kReloadResultFields, .array_form = false};

// `published` is written whatever its value, while `reloadPublished` and `reloadSince` are left
// out when they hold nothing. An empty `importId` is left out too and comes back as its default,
// so the two cases read alike.
constexpr FieldForm kAppendScratchFields[] = {
    field<&AppendScratch::columns>("columns"),
    field<&AppendScratch::rows>("rows"),
    field<&AppendScratch::chunks>("chunks"),
    field<&AppendScratch::complete>("complete"),
    field<&AppendScratch::type_changes>("typeChanges").defaulted(),
    field<&AppendScratch::new_fields>("newFields").defaulted(),
    field<&AppendScratch::retyped_filters>("retypedFilters").defaulted(),
    field<&AppendScratch::published>("published"),
    field<&AppendScratch::reload_published>("reloadPublished").skip_if_empty(),
    field<&AppendScratch::reload_since>("reloadSince").skip_if_empty(),
    field<&AppendScratch::import_id>("importId").defaulted().skip_if_empty(),
};
constexpr RecordForm kAppendScratch{"struct AppendScratch", kAppendScratchFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ScratchColumn>) { return kScratchColumn; }
const json::RecordForm& json_form(std::type_identity<AppendedKey>) { return kAppendedKey; }
const json::RecordForm& json_form(std::type_identity<TypeChange>) { return kTypeChange; }
const json::RecordForm& json_form(std::type_identity<CollisionAnswer>) { return kCollisionAnswer; }
const json::RecordForm& json_form(std::type_identity<AppendResult>) { return kAppendResult; }
const json::RecordForm& json_form(std::type_identity<ReloadResult>) { return kReloadResult; }
const json::RecordForm& json_form(std::type_identity<AppendScratch>) { return kAppendScratch; }

// Returns either the whole list or an error, never part of a list. Keys are not compared here: two
// answers for one key both reach the caller, in the order given.
std::expected<std::vector<CollisionAnswer>, std::string> read_collision_answers(
    std::optional<std::string_view> parameter) {
  // A missing or blank parameter means that there are no answers, the same as "[]". Blank text is
  // not valid JSON, so without this check it would come back as an error.
  if (!parameter || is_blank(*parameter)) return std::vector<CollisionAnswer>{};
  auto answers = json::read_json_text<std::vector<CollisionAnswer>>(*parameter);
  // The prefix tells the caller which parameter the parser's message is about.
  if (!answers) return std::unexpected("collisions: " + answers.error().to_string());
  // `answers` carries the parser's error type, not the one returned, so the list has to be moved
  // out of it; returning `*answers` would copy it.
  return std::move(*answers);
}

}  // namespace tabrix::core
