/*
 * Defines the JSON shape of a connection's writeback record and of the texts and checks that go
 * with it. ConnectionWriteback is the outer record, holding approved and pending actions, approved
 * texts and local texts, and read_connection_writeback reads a whole one from a JSON object. Each
 * type has a field table, a RecordForm and a json_form overload, and nested records are found
 * through their own overloads. Fields marked as defaulted may be missing from the input, so
 * marking or unmarking one decides which stored records still read.
 */
#include "qvr-connect/desktop/connection_writeback.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// No field here is marked as defaulted, unlike in the other records that ConnectionWriteback holds
// apart from ApprovedText.
constexpr FieldForm kPendingFields[] = {
    field<&PendingAction::action_id>("actionId"),
    field<&PendingAction::action_hash>("actionHash"),
    field<&PendingAction::summary>("summary"),
    field<&PendingAction::action_name>("actionName"),
    field<&PendingAction::operation>("operation"),
    field<&PendingAction::target_kind>("targetKind"),
    field<&PendingAction::object>("object"),
    field<&PendingAction::statement>("statement"),
    field<&PendingAction::parameters>("parameters"),
    field<&PendingAction::owner>("owner"),
    field<&PendingAction::dataset_id>("datasetId"),
    field<&PendingAction::first_seen_at>("firstSeenAt"),
    field<&PendingAction::last_seen_at>("lastSeenAt"),
};
constexpr RecordForm kPending{"struct PendingAction", kPendingFields};

// Refers to a text by id and hash together, so an approval can be matched to the exact wording and
// not just to the id.
constexpr FieldForm kApprovedTextFields[] = {
    field<&ApprovedText::query_text_id>("queryTextId"),
    field<&ApprovedText::text_hash>("textHash"),
    field<&ApprovedText::approved_at>("approvedAt"),
};
constexpr RecordForm kApprovedText{"struct ApprovedText", kApprovedTextFields};

// summary may be missing from the input; the id, the hash and the approval time have no such mark.
constexpr FieldForm kApprovedActionFields[] = {
    field<&ApprovedAction::action_id>("actionId"),
    field<&ApprovedAction::action_hash>("actionHash"),
    field<&ApprovedAction::summary>("summary").defaulted(),
    field<&ApprovedAction::approved_at>("approvedAt"),
};
constexpr RecordForm kApprovedAction{"struct ApprovedAction", kApprovedActionFields};

// line is a size, so it names its reader and writer explicitly instead of relying on the codec its
// type would get.
constexpr FieldForm kFindingFields[] = {
    field<&Finding::pattern_id>("patternId"),
    field<&Finding::severity>("severity"),
    field<&Finding::line>("line").codec<json::read_usize, json::write_usize>(),
    field<&Finding::excerpt>("excerpt").defaulted(),
};
constexpr RecordForm kFinding{"struct Finding", kFindingFields};

// Five fields are defaulted: parameters, findings, statementKind, rulesVersion and typed. The
// rest, among them textHash and reviewState, are not, so a text cannot be read with its hash or
// state silently filled in.
constexpr FieldForm kLocalTextFields[] = {
    field<&LocalText::id>("id"),
    field<&LocalText::name>("name"),
    field<&LocalText::kind>("kind"),
    field<&LocalText::text>("text"),
    field<&LocalText::parameters>("parameters").defaulted(),
    field<&LocalText::text_hash>("textHash"),
    field<&LocalText::review_state>("reviewState"),
    field<&LocalText::findings>("findings").defaulted(),
    field<&LocalText::statement_kind>("statementKind").defaulted(),
    field<&LocalText::rules_version>("rulesVersion").defaulted(),
    field<&LocalText::updated_at>("updatedAt"),
    field<&LocalText::typed>("typed").defaulted(),
};
constexpr RecordForm kLocalText{"struct LocalText", kLocalTextFields};

// All four lists are defaulted, so an empty object {} reads as a record whose members hold their
// defaults.
constexpr FieldForm kConnectionWritebackFields[] = {
    field<&ConnectionWriteback::approved_actions>("approvedActions").defaulted(),
    field<&ConnectionWriteback::pending_actions>("pendingActions").defaulted(),
    field<&ConnectionWriteback::approved_texts>("approvedTexts").defaulted(),
    field<&ConnectionWriteback::texts>("texts").defaulted(),
};
constexpr RecordForm kConnectionWriteback{"struct ConnectionWriteback", kConnectionWritebackFields};

// The input side of a LocalText: it has no hash, review state, findings or time, so those cannot
// be supplied through it. id is defaulted, which lets a text arrive without one.
constexpr FieldForm kTextInputFields[] = {
    field<&TextInput::id>("id").defaulted(),
    field<&TextInput::name>("name"),
    field<&TextInput::kind>("kind"),
    field<&TextInput::text>("text"),
    field<&TextInput::parameters>("parameters").defaulted(),
    field<&TextInput::typed>("typed").defaulted(),
};
constexpr RecordForm kTextInput{"struct TextInput", kTextInputFields};

// Shares textHash, statementKind and findings with LocalText, but none is defaulted here, so a
// check must carry all five keys.
constexpr FieldForm kTypedTextCheckFields[] = {
    field<&TypedTextCheck::text_hash>("textHash"),
    field<&TypedTextCheck::statement_kind>("statementKind"),
    field<&TypedTextCheck::used_parameters>("usedParameters"),
    field<&TypedTextCheck::findings>("findings"),
    field<&TypedTextCheck::target>("target"),
};
constexpr RecordForm kTypedTextCheck{"struct TypedTextCheck", kTypedTextCheckFields};

}  // namespace

// These overloads must cover each record nested in ConnectionWriteback, since reading the outer
// one looks up the forms of the inner ones.
const json::RecordForm& json_form(std::type_identity<PendingAction>) { return kPending; }
const json::RecordForm& json_form(std::type_identity<ApprovedText>) { return kApprovedText; }
const json::RecordForm& json_form(std::type_identity<ApprovedAction>) { return kApprovedAction; }
const json::RecordForm& json_form(std::type_identity<Finding>) { return kFinding; }
const json::RecordForm& json_form(std::type_identity<LocalText>) { return kLocalText; }
const json::RecordForm& json_form(std::type_identity<ConnectionWriteback>) { return kConnectionWriteback; }
const json::RecordForm& json_form(std::type_identity<TextInput>) { return kTextInput; }
const json::RecordForm& json_form(std::type_identity<TypedTextCheck>) { return kTypedTextCheck; }

// The reader works on a Value, so the object is wrapped in a temporary one and the caller's body
// stays unchanged. A failure in a nested record fails the whole read, and the reader's error is
// passed on as it is.
std::expected<ConnectionWriteback, json::Error> read_connection_writeback(const json::Object& body) {
  return json::read_json_value<ConnectionWriteback>(json::Value(body));
}

}  // namespace qvr::connect
