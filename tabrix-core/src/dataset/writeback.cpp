/*
 * Validates a dataset's write-back settings and works out which edits the dataset offers.
 * validate_write_actions works on a copy: it settles the key fields, sorts the actions, then
 * checks each action and its bindings in place, stopping at the first fault with a message. Names
 * end up in the schema's spelling, which lets later comparisons be exact. writeback_capabilities
 * reads a schema and reports the editable fields, either from direct editing or from the enabled
 * actions.
 */
#include "tabrix-core/dataset/writeback.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

constexpr std::size_t kMaxActionNameChars = 100;
constexpr std::size_t kMaxParameterChars = 128;
constexpr std::size_t kMaxDelimiterChars = 3;

using Refusal = std::unexpected<std::string>;

// A query dataset's rows come from its query, so they cannot be addressed by record id.
bool has_query_definition(const DatasetSchema& schema) noexcept { return schema.query_definition.has_value(); }

bool is_frozen_qvql(const std::optional<BindingSource>& source) noexcept {
  const auto* qvql = source ? std::get_if<QvqlSource>(&*source) : nullptr;
  return qvql != nullptr && qvql->frozen;
}

// Tells which sources read their value from a field of the row. check_binding requires a field for
// these and clears it for the others, so a new enumerator that uses a field has to be added here.
bool takes_field(BindingValueSource source) noexcept {
  switch (source) {
    case BindingValueSource::Key:
    case BindingValueSource::New:
    case BindingValueSource::Cleared:
    case BindingValueSource::Old: return true;
    default: return false;
  }
}

// The schema's stored fields with their lower-cased names, folded once for all the lookups of a
// check.
class StoredFields {
 public:
  // Keeps only a view of the fields, and find returns pointers into them, so the schema must
  // outlive this object. folded_ runs parallel to fields_: index i is the same field in both.
  explicit StoredFields(std::span<const FieldDef> fields) : fields_(fields) {
    folded_.reserve(fields.size());
    for (const FieldDef& f : fields) folded_.push_back(lower_case(f.name));
  }

  // Returns the schema's spelling of the first match, or null. Calculated fields are not in the
  // list, which is how they are kept from being written.
  [[nodiscard]] const std::string* find(std::string_view name) const {
    const std::string wanted = lower_case(trim_white_space(name));
    for (std::size_t i = 0; i < folded_.size(); ++i) {
      if (folded_[i] == wanted) return &fields_[i].name;
    }
    return nullptr;
  }

 private:
  std::span<const FieldDef> fields_;
  std::vector<std::string> folded_;
};

// What the checks of one action need to know of the dataset.
struct CheckContext {
  const DatasetSchema& schema;
  const StoredFields& stored;
  const std::vector<std::string>& key_fields;
  bool record_ids;
};

// Compares exactly, so both sides have to be in the schema's spelling already.
bool is_key_field(const std::vector<std::string>& key_fields, std::string_view name) {
  return std::find(key_fields.begin(), key_fields.end(), name) != key_fields.end();
}

// An id of 0 or a blank connection text counts as not given, the same as an absent one.
bool given(const std::optional<std::uint64_t>& data_source_id) { return data_source_id && *data_source_id != 0; }
bool given(const std::optional<std::string>& connection_id) { return connection_id && !is_blank(*connection_id); }

// The target's own fault, as the sentence after the label; the empty text when it has none.
std::string target_fault(const WriteTarget& target) {
  const auto database = [](std::string_view kind, const auto& t, bool named) -> std::string {
    if (!named) return fmt::format("a {} target needs its object's name", kind);
    // Equal answers mean that both or neither were given, so this one comparison enforces "exactly
    // one". A data source id of 7 with a blank connection passes; adding a real connection id
    // fails.
    if (given(t.data_source_id) == given(t.connection_id))
      return fmt::format("a {} target names exactly one of dataSourceId and connectionId", kind);
    return {};
  };
  if (const auto* p = std::get_if<ProcedureTarget>(&target))
    return database("procedure", *p, !is_blank(p->object.name));
  if (const auto* t = std::get_if<TableTarget>(&target)) return database("table", *t, !is_blank(t->object.name));
  if (const auto* t = std::get_if<TextTarget>(&target)) {
    if (t->query_text_id == 0) return "a text target needs its queryTextId";
    if (given(t->data_source_id) == given(t->connection_id))
      return "a text target names exactly one of dataSourceId and connectionId";
  }
  return {};
}

// The lower-cased parameters that an action's bindings have taken so far.
struct BoundParameters {
  std::set<std::string> cleared;  ///< of a table's cleared bindings
  std::set<std::string> others;
};

// Checks one binding of an action and normalises it in place.
std::expected<void, std::string> check_binding(const CheckContext& ctx, const WriteAction& action,
                                               std::string_view label, bool table,
                                               BoundParameters& bound, Binding& b) {
  // Trimmed in place first, because the length, the @ test and the duplicate test all depend on
  // it, and so does the later pairing of cleared and new bindings.
  b.parameter = std::string(trim_white_space(b.parameter));
  const std::string& p = b.parameter;
  const std::size_t chars = char_count(p);
  if (chars == 0 || chars > kMaxParameterChars)
    return Refusal(fmt::format("{}: a binding needs a parameter of 1 to 128 characters", label));
  const bool at = p.front() == '@';
  if (table && at) return Refusal(fmt::format("{}: a table target's binding names a column, without @ ('{}')", label, p));
  if (!table && !at) return Refusal(fmt::format("{}: parameter '{}' must start with @", label, p));
  // A table's cleared binding flags the column that its new binding writes, so the two share
  // the column's name; each may still be given only once.
  std::set<std::string>& names = table && b.source == BindingValueSource::Cleared ? bound.cleared : bound.others;
  if (!names.insert(lower_case(p)).second)
    return Refusal(fmt::format("{}: parameter '{}' is bound twice", label, p));

  // Stays false for sources that take no field; the rules below read it to tell key fields from
  // the rest.
  bool key = false;
  if (!takes_field(b.source)) {
    // A field sent with a source that does not use one is dropped rather than refused, so it
    // cannot linger in the stored settings.
    b.field.reset();
  } else {
    if (!b.field) return Refusal(fmt::format("{}: the binding of {} needs a field", label, p));
    const std::string* stored = ctx.stored.find(*b.field);
    if (stored == nullptr)
      return Refusal(fmt::format("{}: '{}' bound to {} is not a stored field of {} (calculated fields can't be written)",
                                 label, trim_white_space(*b.field), p, ctx.schema.name));
    // From here the binding carries the schema's spelling, which is_key_field needs for its exact
    // comparison and writeback_capabilities relies on later.
    b.field = *stored;
    key = is_key_field(ctx.key_fields, *stored);
  }

  const WriteOperation op = action.operation;
  // Matches the source to the operation. The key, new and cleared cases read *b.field without
  // testing it, because a field was made compulsory for them above.
  switch (b.source) {
    case BindingValueSource::Key:
      if (!key) return Refusal(fmt::format("{}: {} takes a key, but '{}' is not a key field", label, p, *b.field));
      if (op == WriteOperation::Insert)
        return Refusal(fmt::format("{}: an insert has no keys to bind to {}; bind the field as new", label, p));
      break;
    case BindingValueSource::New:
      if (op == WriteOperation::Delete) return Refusal(fmt::format("{}: a delete writes no new values ({})", label, p));
      // Only an update is barred from giving a key field a new value; an insert has to supply its
      // keys this way, since it cannot use a key binding.
      if (op == WriteOperation::Update && key)
        return Refusal(fmt::format("{}: '{}' is a key field and can't be changed ({})", label, *b.field, p));
      break;
    case BindingValueSource::Cleared:
      if (op != WriteOperation::Update)
        return Refusal(fmt::format("{}: a cleared binding ({}) is for an update", label, p));
      if (key) return Refusal(fmt::format("{}: '{}' is a key field and can't be emptied ({})", label, *b.field, p));
      break;
    case BindingValueSource::Const:
      if (!b.value) return Refusal(fmt::format("{}: the const binding of {} needs a value", label, p));
      break;
    case BindingValueSource::User: {
      // A missing value and a value that is not text both end up as no word, so one test refuses
      // them together with unknown words.
      std::optional<std::string_view> word = b.value ? b.value->if_text() : std::nullopt;
      if (!word || (*word != "id" && *word != "email" && *word != "displayName"))
        return Refusal(fmt::format("{}: a user binding ({}) takes value id, email or displayName", label, p));
      break;
    }
    case BindingValueSource::RecordId:
      if (!ctx.record_ids)
        return Refusal(fmt::format("{}: recordId ({}) is only for a dataset with no source or query", label, p));
      if (op == WriteOperation::Insert)
        return Refusal(fmt::format("{}: a new row has no record id to bind to {}", label, p));
      break;
    case BindingValueSource::Old:
    case BindingValueSource::Run:
    case BindingValueSource::Operation:
    case BindingValueSource::Now: break;
  }

  // Presence is what counts: a patch of false on another kind of binding is refused just like
  // true.
  if (b.patch && b.source != BindingValueSource::New)
    return Refusal(fmt::format("{}: patch is only on a new binding ({})", label, p));
  // The sources whose value may be a list. For the rest, setting either the mode or the delimiter
  // is an error, even though neither would be used.
  const bool lists = b.source == BindingValueSource::New || b.source == BindingValueSource::Old ||
                     b.source == BindingValueSource::Key || b.source == BindingValueSource::Const;
  if (!lists && (b.list_mode || b.delimiter))
    return Refusal(fmt::format("{}: listMode and delimiter are only on new, old, key and const bindings ({})", label, p));
  if (b.delimiter) {
    const std::size_t n = char_count(*b.delimiter);
    if (n == 0 || n > kMaxDelimiterChars)
      return Refusal(fmt::format("{}: the delimiter of {} is 1 to 3 characters", label, p));
  }
  return {};
}

// Checks one action at its 1-based position after sorting and normalises it in place.
std::expected<void, std::string> check_action(const CheckContext& ctx, std::size_t position,
                                              std::set<std::string>& folded_names,
                                              std::set<std::string>& action_ids, WriteAction& a) {
  const std::string name(trim_white_space(a.name));
  // An action without a name is called by its position, such as "action 3", so that even the
  // message about the missing name says which one is meant.
  const std::string label = name.empty() ? fmt::format("action {}", position) : fmt::format("'{}'", name);
  const std::size_t chars = char_count(name);
  if (chars == 0 || chars > kMaxActionNameChars)
    return Refusal(fmt::format("{} needs a name of 1 to {} characters", label, kMaxActionNameChars));
  if (!folded_names.insert(lower_case(name)).second)
    return Refusal(fmt::format("two write actions are named '{}'", name));
  // An empty id is allowed and may occur more than once; only ids that are set must be well formed
  // and unique.
  if (!a.action_id.empty()) {
    if (!is_hex_digest(a.action_id))
      return Refusal(fmt::format("{}: an actionId is 32 lowercase hex characters", label));
    if (!action_ids.insert(a.action_id).second)
      return Refusal(fmt::format("{}: actionId {} is used twice", label, a.action_id));
  }

  a.name = name;
  // Replaces the submitted order by the position, so the stored orders run 1, 2, 3 without gaps or
  // ties.
  a.order = static_cast<std::uint32_t>(position);
  // Whatever was submitted for these two is cleared, so it does not reach the validated result.
  a.author_ok.reset();
  a.disabled_reason.reset();

  if (const auto* qvql = std::get_if<QvqlTarget>(&a.target); qvql != nullptr && is_blank(qvql->text))
    return Refusal(fmt::format("{}: an qvql target needs its statement", label));
  if (std::string fault = target_fault(a.target); !fault.empty())
    return Refusal(fmt::format("{}: {}", label, fault));

  // Rebuilt in the dataset's spelling while keeping the submitted order. Duplicates are looked for
  // after that, so "id" and "ID" count as the same key.
  std::vector<std::string> keys;
  keys.reserve(a.keys.size());
  for (const std::string& k : a.keys) {
    const std::string_view wanted = trim_white_space(k);
    const auto it = std::find_if(ctx.key_fields.begin(), ctx.key_fields.end(),
                                 [&](const std::string& f) { return equal_ignoring_ascii_case(f, wanted); });
    if (it == ctx.key_fields.end())
      return Refusal(fmt::format("{}: '{}' is not one of the dataset's key fields", label, wanted));
    if (is_key_field(keys, *it)) return Refusal(fmt::format("{}: key '{}' is named twice", label, *it));
    keys.push_back(*it);
  }
  a.keys = std::move(keys);

  if (a.operation == WriteOperation::Insert && !a.keys.empty())
    return Refusal(fmt::format("{}: an insert has no keys", label));
  // An update or delete must say which rows it touches. Keys do that, or a record id binding where
  // the dataset allows record ids; with neither, the message depends on whether the dataset has
  // key fields to choose from.
  if (a.operation != WriteOperation::Insert && a.keys.empty()) {
    const bool by_record_id =
        ctx.record_ids && std::any_of(a.bindings.begin(), a.bindings.end(), [](const Binding& b) {
          return b.source == BindingValueSource::RecordId;
        });
    if (!by_record_id) {
      return Refusal(ctx.key_fields.empty()
                         ? fmt::format("{}: set the dataset's key fields before an {} action", label,
                                       write_operation_word(a.operation))
                         : fmt::format("{}: an {} needs keys, a subset of the key fields", label,
                                       write_operation_word(a.operation)));
    }
  }

  if (a.bindings.size() > kMaxBindingsPerAction)
    return Refusal(fmt::format("{} has more than {} bindings", label, kMaxBindingsPerAction));
  const bool table = std::holds_alternative<TableTarget>(a.target);
  // Fresh for each action, so two actions may bind the same parameter name.
  BoundParameters bound;
  for (Binding& b : a.bindings) {
    if (auto checked = check_binding(ctx, a, label, table, bound, b); !checked) return checked;
  }

  // Waits until all the bindings have been checked, because the new binding may come after the
  // cleared one and both names must be trimmed before they are compared.
  if (table) {
    for (const Binding& cleared : a.bindings) {
      if (cleared.source != BindingValueSource::Cleared) continue;
      const bool has_new = std::any_of(a.bindings.begin(), a.bindings.end(), [&](const Binding& b) {
        return b.source == BindingValueSource::New && equal_ignoring_ascii_case(b.parameter, cleared.parameter);
      });
      if (!has_new)
        return Refusal(fmt::format("{}: the cleared binding of column {} needs a new binding of that column", label,
                                   cleared.parameter));
    }
  }
  return {};
}

// The stored fields, in schema order, whose names are in `names`.
std::vector<std::string> stored_in(const DatasetSchema& schema, const std::set<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string_view> listed;
  for (const FieldDef& f : schema.fields) {
    if (names.contains(f.name) && listed.insert(f.name).second) out.push_back(f.name);
  }
  return out;
}

}  // namespace

// Finds the same field as StoredFields::find, but folds names on each call and returns a copy that
// does not depend on the span.
std::optional<std::string> find_stored_field_name(std::span<const FieldDef> fields, std::string_view name) {
  const std::string wanted = lower_case(trim_white_space(name));
  for (const FieldDef& f : fields) {
    if (lower_case(f.name) == wanted) return f.name;
  }
  return std::nullopt;
}

// Uppercase digits fail, so an id has one accepted spelling and can be compared as plain text.
bool is_hex_digest(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Requires that the dataset keeps its own rows, with neither a source nor a query to supply them.
bool record_ids_allowed(const DatasetSchema& schema) noexcept {
  return schema.binding.mode == BindingMode::Kept && !schema.binding.source && !has_query_definition(schema);
}

// Returns a normalised copy and leaves `settings` untouched. Key fields come first because the
// action checks measure keys and bindings against the finished list.
std::expected<WritebackSettings, std::string> validate_write_actions(const DatasetSchema& schema,
                                                                     const WritebackSettings& settings) {
  const StoredFields stored(schema.fields);
  WritebackSettings out;
  // Repeated keys are refused, so no more can be accepted than the schema has fields. The smaller
  // count therefore suffices however long the submitted list is.
  out.key_fields.reserve(std::min(settings.key_fields.size(), schema.fields.size()));
  for (const std::string& entry : settings.key_fields) {
    const std::string* field = stored.find(entry);
    if (field == nullptr)
      return Refusal(fmt::format("key field '{}' is not a stored field of {}", trim_white_space(entry), schema.name));
    if (is_key_field(out.key_fields, *field))
      return Refusal(fmt::format("'{}' is named twice in the key fields", *field));
    out.key_fields.push_back(*field);
  }

  // Tested before the copy and the sort, so an oversized list costs neither.
  if (settings.actions.size() > kMaxWriteActions)
    return Refusal(fmt::format("a dataset has at most {} write actions", kMaxWriteActions));

  out.actions = settings.actions;
  // Has to happen before check_action overwrites the orders. Being stable, it keeps equal orders
  // as submitted: orders 5, 2, 2 put the second and third actions first, in that sequence, and the
  // three become 1, 2, 3.
  std::stable_sort(out.actions.begin(), out.actions.end(),
                   [](const WriteAction& a, const WriteAction& b) { return a.order < b.order; });

  const CheckContext ctx{schema, stored, out.key_fields, record_ids_allowed(schema)};
  std::set<std::string> folded_names;
  std::set<std::string> action_ids;
  for (std::size_t i = 0; i < out.actions.size(); ++i) {
    if (auto checked = check_action(ctx, i + 1, folded_names, action_ids, out.actions[i]); !checked)
      return Refusal(std::move(checked.error()));
  }
  return out;
}

// There are two ways to qualify: the rows belong to the dataset alone, or they come from a source
// and overwrite_on_refresh is set. The second way excludes read-through datasets, spreadsheet
// sources and frozen qvql sources.
bool direct_editing(const DatasetSchema& schema) noexcept {
  const DatasetBinding& b = schema.binding;
  if (b.mode == BindingMode::Kept && !b.source && !has_query_definition(schema)) return true;
  // The test for a source must stay ahead of the spreadsheet test, which dereferences it.
  if (b.mode == BindingMode::ReadThrough || !b.overwrite_on_refresh || !b.source ||
      std::holds_alternative<SpreadsheetSource>(*b.source))
    return false;
  if (const auto* qvql = std::get_if<QvqlSource>(&*b.source)) return !qvql->frozen;
  return true;
}

// Tries the cases in order: not open, frozen source, direct editing, then actions. Key fields and
// `direct` are filled in before the early returns, so a caller gets them even when a reason blocks
// editing.
Editability writeback_capabilities(const DatasetSchema& schema, bool open, const ActionUsable& action_usable,
                                   const ParameterRequired& parameter_required) {
  Editability caps;
  if (schema.writeback) caps.key_fields = schema.writeback->key_fields;
  caps.direct = direct_editing(schema);
  if (!open) {
    caps.reasons.emplace_back("mode");
    return caps;
  }
  if (is_frozen_qvql(schema.binding.source)) {
    caps.reasons.emplace_back("selection");
    return caps;
  }
  // Direct editing ignores the write actions. Every stored field can be inserted, but key fields
  // are left out of updates; with key field Id and fields Id and Price, update offers Price and
  // insert offers both.
  if (caps.direct) {
    UpdateEditability update;
    InsertEditability insert;
    for (const FieldDef& f : schema.fields) {
      if (!is_key_field(caps.key_fields, f.name)) update.fields.push_back(f.name);
      insert.fields.push_back(f.name);
    }
    // Copied before `update` is moved from; with direct editing, any field that can be updated can
    // also be emptied.
    update.clearable = update.fields;
    caps.update = std::move(update);
    caps.insert = std::move(insert);
    caps.delete_ = true;
    return caps;
  }

  // A reason, not a stop: insert actions need no keys, so what they offer is still gathered below.
  if (caps.key_fields.empty()) caps.reasons.emplace_back("noKeyFields");
  std::set<std::string> update_set;
  std::set<std::string> update_marked;
  std::set<std::string> insert_set;
  std::set<std::string> insert_required;
  if (schema.writeback) {
    for (const WriteAction& action : schema.writeback->actions) {
      if (!action.enabled) continue;
      // An empty callback means that nobody objects, so the action counts as usable. A refused
      // action is named in the reasons by its id and adds no fields.
      if (action_usable && !action_usable(action)) {
        caps.reasons.push_back("authorDisabled:" + action.action_id);
        continue;
      }
      switch (action.operation) {
        case WriteOperation::Insert:
          for (const Binding& b : action.bindings) {
            if (b.source != BindingValueSource::New || !b.field) continue;
            insert_set.insert(*b.field);
            if (parameter_required && parameter_required(action, b)) insert_required.insert(*b.field);
          }
          break;
        case WriteOperation::Update:
          for (const Binding& b : action.bindings) {
            // Skips key fields even for a stored binding, so they are not offered for update here
            // either.
            if (!b.field || is_key_field(caps.key_fields, *b.field)) continue;
            if (b.source == BindingValueSource::New) {
              update_set.insert(*b.field);
              // A new binding marks its field as clearable only when patch is explicitly false; an
              // absent patch does not. Otherwise it takes a cleared binding of the same field.
              if (b.patch && !*b.patch) update_marked.insert(*b.field);
            } else if (b.source == BindingValueSource::Cleared) {
              update_marked.insert(*b.field);
            }
          }
          break;
        case WriteOperation::Delete: caps.delete_ = true; break;
      }
    }
  }
  // A field is clearable when it is both written and marked, over all usable update actions
  // together. New bindings for Price and Note and a cleared one for Price give both as updatable
  // but only Price as clearable. The intersection needs sorted input, which std::set provides.
  if (!update_set.empty()) {
    std::set<std::string> both;
    std::set_intersection(update_set.begin(), update_set.end(), update_marked.begin(), update_marked.end(),
                          std::inserter(both, both.end()));
    caps.update = UpdateEditability{stored_in(schema, update_set), stored_in(schema, both)};
  }
  if (!insert_set.empty())
    caps.insert = InsertEditability{stored_in(schema, insert_set), stored_in(schema, insert_required)};
  return caps;
}

// Compares what the action does. Order, action id, the enabled flag, author_ok and disabled_reason
// are left out, so changing only those still counts as the same action.
bool same_write_action(const WriteAction& a, const WriteAction& b) {
  return a.name == b.name && a.operation == b.operation && a.target == b.target && a.keys == b.keys &&
         a.bindings == b.bindings;
}

std::string write_target_kind_text(const WriteTarget& target) {
  if (std::holds_alternative<QvqlTarget>(target)) return "qvql";
  if (const auto* p = std::get_if<ProcedureTarget>(&target)) return fmt::format("procedure {}", p->object.name);
  if (const auto* t = std::get_if<TableTarget>(&target)) return fmt::format("table {}", t->object.name);
  if (const auto* t = std::get_if<TextTarget>(&target)) return fmt::format("text {}", t->query_text_id);
  // Replay is what remains after the tests above. A new kind of target needs its own test before
  // this line, or std::get throws std::bad_variant_access.
  const auto& replay = std::get<ReplayTarget>(target);
  if (replay.folder) return fmt::format("replay {}.{}", *replay.folder, replay.name);
  return fmt::format("replay {}", replay.name);
}

}  // namespace tabrix::core
