/*
 * Returns the settings as their type initializes them, with nothing overridden.
 */
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::api {

ServerSettings default_server_settings() { return {}; }

}  // namespace tabrix::api
