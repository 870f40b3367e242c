/*
 * Decides what an incremental reload does with each incoming and stored row, checks the rules
 * behind those decisions, and maps the rules to and from JSON. reload_rule_issue screens a stored
 * rule and check_incremental_rule its resolved form. classify_incoming_row gives a row its
 * verdict, tally_incoming_row folds accepted rows into a ReloadTally, and stored_row_fate then
 * weighs rows already stored against the set of incoming keys. That set has to be complete before
 * stored rows are judged, or a key added late leaves its old row in place. Both sides build keys
 * with row_key_text, so they need the same key list and type lookup.
 */
#include "tabrix-core/source/reload_rule.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {
namespace {

const json::Value* value_of(const ReloadRow& row, std::string_view field) { return row.find(field); }

// 1 to 8 names, none blank, none twice (compared exactly).
bool keys_are_usable(const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxReloadKeys) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (is_blank(keys[i])) return false;
    // Comparing pairs is cheap because the size check above has already capped the list: 8 names
    // need at most 28 comparisons.
    for (std::size_t j = 0; j < i; ++j)
      if (keys[j] == keys[i]) return false;
  }
  return true;
}

// Whether a stored bound can resolve to a date at all; the date itself is not read.
bool bound_can_resolve(const InputValue& bound) {
  if (bound.kind != ValueKind::Fixed && bound.kind != ValueKind::Relative) return false;
  // A bound with no type passes; a stated type has to be Date or Datetime.
  if (bound.type && *bound.type != ValueType::Date && *bound.type != ValueType::Datetime) return false;
  if (bound.kind == ValueKind::Relative) return bound.token.has_value();
  std::optional<std::string_view> text = bound.value ? bound.value->if_text() : std::nullopt;
  // Text passes if it starts like an ISO date or if a zone suffix can be split off it; either one
  // is enough.
  return text.has_value() && (is_iso_date_time_prefix(*text) || split_zone_suffix(*text).has_value());
}

// An absent name passes, since there is nothing to look up. Leading at signs are skipped on both
// sides and ASCII case is ignored, so "@From" finds a parameter listed as "from". With an empty
// parameter list, a name that is given fails.
bool names_a_parameter(const std::optional<std::string>& name, std::span<const std::string> parameters) {
  if (!name) return true;
  const std::string_view wanted = skip_leading_ats(*name);
  return std::any_of(parameters.begin(), parameters.end(), [&](const std::string& p) {
    return equal_ignoring_ascii_case(skip_leading_ats(p), wanted);
  });
}

// True means the window has a problem. An open end (no `to`) is accepted, while `from` must be
// resolvable.
bool bounds_issue(const ReloadWindow& window, std::span<const std::string> parameters) {
  if (!bound_can_resolve(window.from)) return true;
  if (window.to && !bound_can_resolve(*window.to)) return true;
  if (const auto& names = window.parameters;
      names && (!names_a_parameter(names->from, parameters) || !names_a_parameter(names->to, parameters)))
    return true;
  // A zero count is refused whatever its unit; a rule that drops nothing leaves drop_older_than
  // unset.
  return window.drop_older_than && window.drop_older_than->count == 0;
}

// True means the name is blank or not among the columns. An empty column list turns the lookup
// off, so only the blank test applies then. Unlike parameter names, column names are compared
// exactly, case included.
bool field_issue(std::string_view name, std::span<const std::string> columns) {
  if (is_blank(name)) return true;
  return !columns.empty() && std::find(columns.begin(), columns.end(), name) == columns.end();
}

}  // namespace

// A deleted flag does not count as a rule by itself: without a window or keys the first check
// fails. The first problem found is returned, and an error from check_resolved_window is passed on
// unchanged.
std::expected<void, std::string> check_incremental_rule(const ResolvedIncrementalRule& rule) {
  if (!rule.window && !rule.keys)
    return std::unexpected(std::string("an incremental reload needs a window, keys or both"));
  if (rule.window) {
    if (auto checked = check_resolved_window(*rule.window); !checked) return checked;
  }
  if (rule.keys && !keys_are_usable(*rule.keys))
    return std::unexpected(fmt::format("an incremental reload names 1 to {} distinct key fields", kMaxReloadKeys));
  if (rule.deleted && is_blank(rule.deleted->field))
    return std::unexpected(std::string("the deleted flag needs a field"));
  return {};
}

// Returns a code for the first problem, or nullopt when none is found, so the order of checks
// decides what is reported: a rule with both bad keys and bad bounds yields "reloadKeys". The
// codes are string literals, so the returned view stays valid after the rule is gone.
std::optional<std::string_view> reload_rule_issue(const IncrementalRule& rule, std::span<const std::string> columns,
                                                  std::span<const std::string> parameters) {
  if (!rule.window && !rule.keys) return "reloadEmpty";
  if (rule.keys && !keys_are_usable(rule.keys->fields)) return "reloadKeys";
  if (rule.window && bounds_issue(*rule.window, parameters)) return "reloadBounds";
  for (std::string_view name : reload_rule_field_names(rule))
    if (field_issue(name, columns)) return "reloadField";
  return std::nullopt;
}

bool is_deleted_row(const DeletedFlag& flag, const ReloadRow& row) {
  const json::Value* v = value_of(row, flag.field);
  // An absent or null flag means "not deleted" under either setting. Testing it first matters for
  // NotBlank, where the next check would otherwise treat null as a non-text value and report a
  // deletion.
  if (v == nullptr || v->is_null()) return false;
  std::optional<std::string_view> text = v->if_text();
  // A value that is not text counts as not blank, so false and 0 mark a deletion in this mode.
  if (flag.when == DeletedWhen::NotBlank) return !text || !is_blank(*text);
  if (text.has_value()) {
    // Text is compared as words and not parsed as a number: " TRUE " and "1" mark a deletion,
    // "1.0" and "yes" do not.
    const std::string_view t = trim_white_space(*text);
    return t == "1" || equal_ignoring_ascii_case(t, "true");
  }
  if (const bool* b = v->if_bool()) return *b;
  const auto number = v->as_f64();
  // Exactly 1 marks a deletion; 2 or 0.5 does not.
  return number && *number == 1.0;
}

// Joins the key fields' cell texts in the order of `keys`, so reordering that list changes the
// key. The first field whose text is empty ends the work and is named in the error, which means a
// partial key is not returned.
std::expected<std::string, EmptyKeyPart> row_key_text(std::span<const std::string> keys, const ReloadRow& row,
                                                      const FieldTypeLookup& types) {
  std::string key;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The column type picks the text mode, so a different type lookup can turn the same cell into
    // different key text and break matching.
    const std::string part = cell_text(text_mode(types(keys[i])), value_of(row, keys[i]));
    if (part.empty()) return std::unexpected(EmptyKeyPart{keys[i]});
    // The separator keeps parts from running together: "ab" with "c" must not give the same key as
    // "a" with "bc".
    if (i > 0) key += kKeySeparator;
    key += part;
  }
  return key;
}

IncomingRowVerdict classify_incoming_row(const ResolvedIncrementalRule& rule, const ReloadRow& row,
                                         std::uint64_t row_number, const FieldTypeLookup& types, bool utc) {
  const bool deletion = rule.deleted && is_deleted_row(*rule.deleted, row);
  std::optional<std::string> key;
  if (rule.keys) {
    // The key is checked before the deletion flag is acted on, so a deletion row with an empty key
    // part is KeyMissing rather than accepted.
    auto k = row_key_text(*rule.keys, row, types);
    if (!k) return verdict::KeyMissing{row_number, std::move(k.error().field)};
    key = std::move(*k);
  }
  // Deletions skip the window test. A row flagged as deleted is accepted even if its date lies
  // outside the window or cannot be read.
  if (deletion || !rule.window) return verdict::Accepted{std::move(key), deletion};
  switch (window_test(*rule.window, value_of(row, rule.window->field), utc)) {
    case WindowTest::Inside:
      return verdict::Accepted{std::move(key), false};
    case WindowTest::Outside:
      return verdict::Outside{row_number, rule.window->field};
    case WindowTest::Unknown:
      // Leaves the switch for the Unreadable verdict below, which keeps a value that could not be
      // judged apart from one known to be outside.
      break;
  }
  return verdict::Unreadable{row_number, rule.window->field};
}

void tally_incoming_row(ReloadTally& tally, ReloadRow row, const verdict::Accepted& accepted) {
  // Deletions add their key here too. That is how a deletion takes effect: stored_row_fate finds
  // the key and marks the old row Replaced, while no new row is written.
  if (accepted.key) tally.incoming_keys.insert(*accepted.key);
  if (accepted.deleted) {
    ++tally.deleted;
    return;
  }
  // A repeated key is counted but its row is still appended. Two live rows and one deletion, all
  // with key A, give two rows, one repeated key, one deletion and a single incoming key.
  if (accepted.key && !tally.written_keys.insert(*accepted.key).second) ++tally.repeated_keys;
  tally.rows.push_back(std::move(row));
}

// Replacement is tested before dropping, so a row that qualifies for both is Replaced. A stored
// row dated before the window is still Replaced if its key arrived again.
StoredRowFate stored_row_fate(const ResolvedIncrementalRule& rule, const ReloadRow& row,
                              const std::unordered_set<std::string>& incoming_keys, const FieldTypeLookup& types,
                              bool utc) {
  if (!rule.window && !rule.keys) return StoredRowFate::Kept;
  const bool inside =
      rule.window && window_test(*rule.window, value_of(row, rule.window->field), utc) == WindowTest::Inside;
  bool found = false;
  // The key is built just for rows the window has not already claimed. This includes rows whose
  // window value is unreadable, as they do not count as inside.
  if (!inside && rule.keys) {
    auto key = row_key_text(*rule.keys, row, types);
    // A stored row with an empty key part has no key and so matches nothing.
    found = key && incoming_keys.contains(*key);
  }
  if (inside || found) return StoredRowFate::Replaced;
  if (rule.window && older_than_drop_before(*rule.window, value_of(row, rule.window->field), utc))
    return StoredRowFate::Dropped;
  return StoredRowFate::Kept;
}

// The views point into `rule`, which must outlive the result and stay unmodified while it is used.
// Names come in the order window, keys, deleted flag, and a field used in two roles appears twice.
std::vector<std::string_view> reload_rule_field_names(const IncrementalRule& rule) {
  std::vector<std::string_view> names;
  if (rule.window) names.emplace_back(rule.window->field);
  if (rule.keys)
    for (const std::string& k : rule.keys->fields) names.emplace_back(k);
  if (rule.deleted) names.emplace_back(rule.deleted->field);
  return names;
}

// --- JSON forms

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// No enumerator is named beside these words, so their order is what ties them to SpanUnit; keep
// the two in step.
constexpr std::string_view kSpanUnitWords[] = {"days", "weeks", "months", "years"};
constexpr json::EnumForm kSpanUnit = json::enum_form<SpanUnit>(kSpanUnitWords);
constexpr FieldForm kSpanFields[] = {
    field<&Span::count>("count"),
    field<&Span::unit>("unit"),
};
constexpr RecordForm kSpan{"struct Span", kSpanFields};

constexpr FieldForm kWindowParametersFields[] = {
    field<&WindowParameters::from>("from").skip_if_empty(),
    field<&WindowParameters::to>("to").skip_if_empty(),
};
constexpr RecordForm kWindowParameters{"struct WindowParameters", kWindowParametersFields};

constexpr FieldForm kReloadWindowFields[] = {
    field<&ReloadWindow::field>("field"),
    field<&ReloadWindow::from>("from"),
    field<&ReloadWindow::to>("to").skip_if_empty(),
    field<&ReloadWindow::parameters>("parameters").skip_if_empty(),
    field<&ReloadWindow::drop_older_than>("dropOlderThan").skip_if_empty(),
};
constexpr RecordForm kReloadWindow{"struct ReloadWindow", kReloadWindowFields};

constexpr std::string_view kDeletedWhenWords[] = {"true", "notBlank"};
constexpr json::EnumForm kDeletedWhen = json::enum_form<DeletedWhen>(kDeletedWhenWords);
constexpr FieldForm kDeletedFlagFields[] = {
    field<&DeletedFlag::field>("field"),
    field<&DeletedFlag::when>("when"),
};
constexpr RecordForm kDeletedFlag{"struct DeletedFlag", kDeletedFlagFields};

constexpr FieldForm kReloadKeysFields[] = {field<&ReloadKeys::fields>("fields")};
constexpr RecordForm kReloadKeys{"struct ReloadKeys", kReloadKeysFields};

constexpr FieldForm kIncrementalRuleFields[] = {
    field<&IncrementalRule::window>("window").skip_if_empty(),
    field<&IncrementalRule::keys>("keys").skip_if_empty(),
    field<&IncrementalRule::deleted>("deleted").skip_if_empty(),
};
constexpr RecordForm kIncrementalRule{"struct IncrementalRule", kIncrementalRuleFields};

constexpr std::string_view kCollisionModeWords[] = {"add", "overwrite"};
constexpr json::EnumForm kCollisionMode = json::enum_form<CollisionMode>(kCollisionModeWords);
constexpr FieldForm kSnapshotOptionsFields[] = {
    field<&SnapshotOptions::fill>("fill").skip_if_empty(),
    field<&SnapshotOptions::blanks>("blanks").skip_if_empty(),
    field<&SnapshotOptions::snapshot_field>("snapshotField").skip_if_empty(),
    field<&SnapshotOptions::existing_fill>("existingFill").skip_if_empty(),
    field<&SnapshotOptions::on_collision>("onCollision").skip_if_empty(),
};
constexpr RecordForm kSnapshotOptions{"struct SnapshotOptions", kSnapshotOptionsFields};

// The resolved counterpart of the stored window: the relative "dropOlderThan" span has become a
// "dropBefore" limit, and parameter names are gone.
constexpr FieldForm kResolvedWindowFields[] = {
    field<&ResolvedWindow::field>("field"),
    field<&ResolvedWindow::from>("from"),
    field<&ResolvedWindow::to>("to").skip_if_empty(),
    field<&ResolvedWindow::drop_before>("dropBefore").skip_if_empty(),
    field<&ResolvedWindow::time_zone>("timeZone").skip_if_empty(),
};
constexpr RecordForm kResolvedWindow{"struct ResolvedWindow", kResolvedWindowFields};

constexpr json::VariantForm kReloadRuleVariants[] = {
    json::unit_variant("replace", "Replace"),
    json::variant("snapshot", "Snapshot", kSnapshotOptions),
    json::variant("incremental", "Incremental", kIncrementalRule),
};
// The variant's tag sits in "kind" beside its own fields, as in
// {"kind":"incremental","keys":{"fields":["id"]}}.
constexpr json::UnionForm kReloadRule =
    json::union_form<ReloadRule>("ReloadRule", json::UnionStyle::Internal, "kind", kReloadRuleVariants);

}  // namespace

// These overloads are picked by type and expose the tables above, which are private to this
// source. The returned references are to static data and stay valid for the whole run.
const json::EnumForm& json_form(std::type_identity<SpanUnit>) { return kSpanUnit; }
const json::RecordForm& json_form(std::type_identity<Span>) { return kSpan; }
const json::RecordForm& json_form(std::type_identity<WindowParameters>) { return kWindowParameters; }
const json::RecordForm& json_form(std::type_identity<ReloadWindow>) { return kReloadWindow; }
const json::EnumForm& json_form(std::type_identity<DeletedWhen>) { return kDeletedWhen; }
const json::RecordForm& json_form(std::type_identity<DeletedFlag>) { return kDeletedFlag; }
const json::RecordForm& json_form(std::type_identity<ReloadKeys>) { return kReloadKeys; }
const json::RecordForm& json_form(std::type_identity<IncrementalRule>) { return kIncrementalRule; }
const json::EnumForm& json_form(std::type_identity<CollisionMode>) { return kCollisionMode; }
const json::RecordForm& json_form(std::type_identity<SnapshotOptions>) { return kSnapshotOptions; }
const json::UnionForm& json_form(std::type_identity<ReloadRule>) { return kReloadRule; }
const json::RecordForm& json_form(std::type_identity<ResolvedWindow>) { return kResolvedWindow; }

void write_reload_rule(std::string& out, const ReloadRule& rule) {
  json::CompactSink k(out);
  json::write_json(k, rule);
}

json::Value reload_rule_to_value(const ReloadRule& rule) { return json::write_json_value(rule); }

std::expected<ReloadRule, json::Error> read_reload_rule_json(std::string_view text) {
  return json::read_json_text<ReloadRule>(text, json::kRecordDialect);
}

std::expected<ReloadRule, json::Error> read_reload_rule(const json::Value& value) {
  return json::read_json_value<ReloadRule>(value, json::kRecordDialect);
}

// Differs from read_reload_rule in presenting the value as a Buffered source. On failure the
// partly filled rule is discarded and just the error is returned.
std::expected<ReloadRule, json::Error> read_reload_rule_buffered(const json::Value& held) {
  json::ValueSource s(held, json::Source::Kind::Buffered, json::kRecordDialect);
  ReloadRule out;
  if (auto r = json::read_json(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The JSON is percent-encoded because its quotes and braces cannot stand as they are in a URL. The
// reader below does no decoding, so it must be given text that is already decoded.
std::string resolved_window_parameter(const ResolvedWindow& window) {
  return percent_encode(json::write_json_text(window));
}

// Absent or blank text is a success with no window; malformed JSON is an error prefixed with
// "window: ". Callers have to test for the error first and then for an empty optional.
std::expected<std::optional<ResolvedWindow>, std::string> read_resolved_window_parameter(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  auto window = json::read_json_text<ResolvedWindow>(trimmed);
  if (!window) return std::unexpected("window: " + window.error().to_string());
  return std::optional<ResolvedWindow>(std::move(*window));
}

}  // namespace tabrix::core
