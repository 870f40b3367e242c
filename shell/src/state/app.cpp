/*
 * Keeps the program's one App behind a mutex: the first non-null registration stays, and later or
 * null ones return false.
 */
#include "shell/state/app.hpp"

#include <utility>

namespace qvr::shell {

bool AppRegistry::register_app(std::shared_ptr<const App> app) {
  std::lock_guard lock(mutex_);
  if (app_ != nullptr || app == nullptr) return false;
  app_ = std::move(app);
  return true;
}

std::shared_ptr<const App> AppRegistry::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

}  // namespace qvr::shell
