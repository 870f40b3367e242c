#include "bodies/folder_move.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {

std::expected<void, core::json::Error> read_folder_move(core::json::Source& s, FolderMove& out) {
  // The key is there, so this is a move whatever the value: the inner optional reads null as the
  // top level instead of the outer one reading it as no move.
  return core::json::read_json(s, out.emplace());
}

void write_folder_move(core::json::Sink& k, const FolderMove& move) {
  if (move)
    core::json::write_json(k, *move);
  else
    k.null();  // not reached when the member is left out while none, as it is described
}

}  // namespace tabrix::api
