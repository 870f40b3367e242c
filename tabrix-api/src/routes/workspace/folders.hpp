#pragma once
// The report folders of a workspace and their grants over HTTP:
// - PUT "/folders/{id}" (`FolderBody`): id 0 creates a folder, another id renames or moves that
//   one. The caller must be a member, hold edit on the folder changed and edit on the place it
//   goes to (the top level, when refused there, answers 403 "only the owner or an admin can use
//   the top level"). Answer: the saved folder with "mode", the caller's level on it then (null
//   when the caller can no longer see it).
// - DELETE "/folders/{id}": edit on the folder; removes it, the folders below it and their
//   reports (engine `remove_folder`), then tells the bus once of the person grants taken off the
//   reports (none without grants). Answer {"removedFolders","removedReports","folderIds",
//   "reportIds"}. A repeat after a failure finishes what the first left undone.
// - GET "/folders/{id}/permissions": edit on the folder; the folder's person grants by user id.
// - PUT and DELETE "/folders/{id}/permissions/{grantee}" and ".../group-permissions/{group}"
//   (`GrantBody`; the expiry is not kept): edit on the folder; setting checks what the caller may
//   grant (`check_person_grant` without admin grants, `check_grant_level` for groups). DELETE
//   answers {"removed": whether a grant was there}.
// Every route reads `OwnerQuery` and acts in `request_workspace`'s workspace; every change drops
// the workspace's cached catalog.
//
// Plain functions; any number of requests at once (the catalog's versioned writes decide races).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
