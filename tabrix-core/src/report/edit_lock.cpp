#include "tabrix-core/report/edit_lock.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kLockDocFields[] = {
    field<&LockDoc::user_id>("userId"),
    field<&LockDoc::name>("name"),
    field<&LockDoc::connection_id>("connectionId"),
    field<&LockDoc::expires_at>("expiresAt"),
};
constexpr RecordForm kLockDoc{"struct LockDoc", kLockDocFields};

// A free lock is written as null, so the array form always holds the holder's element.
constexpr FieldForm kLockBlobFields[] = {
    field<&LockBlob::holder>("holder").element_needed(),
};
constexpr RecordForm kLockBlob{"struct LockBlob", kLockBlobFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<LockDoc>) { return kLockDoc; }
const json::RecordForm& json_form(std::type_identity<LockBlob>) { return kLockBlob; }

}  // namespace tabrix::core
