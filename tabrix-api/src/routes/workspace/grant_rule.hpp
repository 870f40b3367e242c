#pragma once
// PUT "/workspace/grant-rule": how a person's grants on an item and on the folders above it add up
// in one workspace ("nearest" or "highest"). In this order: the person, the query (`OwnerQuery`),
// the body (`GrantRuleBody`); the workspace (`request_workspace`); membership
// (`authorize_dataset_access` with the workspace target: "not a member of this tenant"); the role
// gate, admin or owner, else 403 "forbidden" "only the owner or an admin changes how access adds
// up"; then the catalog change (`engine::update_catalog`: created when absent, 20 attempts, then 409
// "concurrent update: catalog for tenant {id}"), which writes a new version even when the rule is
// already the one asked ("nearest" is stored by leaving the member out), and the cached catalog
// dropped after the write. Answer {"grantRule": the rule set}.
//
// Plain functions; any number of requests at once (the catalog's conditional write decides races).

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"

namespace tabrix::api {

struct ApiState;

// The handler of PUT "/workspace/grant-rule" is `handler::put_workspace_grant_rule`
// (routes/route_handlers.hpp).

}  // namespace tabrix::api
