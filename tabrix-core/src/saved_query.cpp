#include "tabrix-core/saved_query.hpp"

namespace tabrix::core {

SavedQuerySummary saved_query_summary(const SavedQueryDoc& doc) {
  return {doc.saved_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at};
}

}  // namespace tabrix::core
