/*
 * Builds the request for reading an existing dataset, copying the reload setting from its binding
 * unless everything is to be reloaded, when that field keeps its default.
 */
#include "qvr-desktop-core/refresh/reload_request.hpp"

namespace qvr::desktop {

qvr::connect::import_target::Existing reload_request_for_read(const tabrix::core::DatasetSchema& schema,
                                                              bool reload_everything) {
  qvr::connect::import_target::Existing request;
  request.dataset_id = schema.dataset_id;
  if (!reload_everything) request.reload = schema.binding.reload;
  return request;
}

}  // namespace qvr::desktop
