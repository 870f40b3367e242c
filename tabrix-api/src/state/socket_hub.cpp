/*
 * Defines the hub's defaulted destructor in this one translation unit.
 */
#include "tabrix-api/state/socket_hub.hpp"

namespace tabrix::api {

SocketHub::~SocketHub() = default;

}  // namespace tabrix::api
