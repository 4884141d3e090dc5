// Handing files to the service user without ever following a symbolic link.
//
// The data directory belongs to the service, so anything in it may have been put there by
// the service user, including a link to /etc or /etc/shadow. Changing the owner through
// such a link would give the service user a system file. The hand-over therefore changes
// the owner of each entry itself (fchownat with AT_SYMLINK_NOFOLLOW, so a link gets the new
// owner, never its target) and descends only into real directories, each opened relative
// to its parent with O_NOFOLLOW, so a directory swapped for a link during the walk is not
// entered either.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::hostsetup {

// The user and group ids of the named user and group, from the host's account database.
// Fails with "unknown user NAME" or "unknown group NAME".
Result<std::pair<uid_t, gid_t>> LookupOwner(const std::string& user, const std::string& group);

// Gives `path` to uid:gid; with `recursive`, everything below it as well. `path` itself is
// not followed when it is a link. The error names the entry that failed
// ("fchownat /var/lib/vumo/node/x: operation not permitted").
Error ChownNoFollow(const std::string& path, uid_t uid, gid_t gid, bool recursive);

}  // namespace vumo::hostsetup
