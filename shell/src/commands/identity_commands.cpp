// The local profile this computer signs in as: read and set. Signing out, which also ends the
// cloud session, is the cloud side's (cloud_commands).

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/desktop/identity.hpp"

namespace qvr::shell::detail {

namespace core = tabrix::core;

// Signed in while a profile and its sign-in time are kept.
BodyResult identity_status_answer(const desktop::DesktopState& state) {
  return json_answer(state.with_settings([](const desktop::Settings& settings) {
    return tabrix::core::IdentityStatus{settings.identity,
                                        settings.identity.has_value() && settings.signed_in_at.has_value()};
  }));
}

BodyResult identity_status(const App& app, IpcCall&) { return identity_status_answer(*app.desktop); }

BodyResult identity_set(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(core::Identity, identity, "identity");
  (void)app.desktop->identity_set(std::move(identity));
  return identity_status_answer(*app.desktop);
}

}  // namespace qvr::shell::detail
