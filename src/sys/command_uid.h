// Who the commands run as: the daemon's own identity, or, under the
// packaged service, a uid of their own per stream out of a reserved range,
// with the group that the package makes for them.
//
// Called only from the daemon's one thread; the child that switches to the
// uid reads only what spawn_command copies for it.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The range the package reserves for commands: 0x14000 to 0x17FFF. It lies
// above 65535, so no 16-bit uid (old system calls, old file systems) can
// alias it to a system account; in 65536-99999, which systemd leaves
// unused (its dynamic users are 61184-65519, its containers from 524288
// on) and which is below 100000, where the subordinate uids of
// /etc/subuid begin for rootless containers; and it is as wide as the
// unit's descriptor limit, which bounds how many streams can run at once.
inline constexpr uid_t COMMAND_UID_FIRST = 81920;
inline constexpr uid_t COMMAND_UID_COUNT = 16384;
inline constexpr uid_t COMMAND_UID_LAST =
    COMMAND_UID_FIRST + COMMAND_UID_COUNT - 1;
static_assert(COMMAND_UID_LAST == 98303);

// The primary group of every command's uid, made by the package, so that
// folders that streams are meant to share can be made writable to it.
inline constexpr char COMMAND_GROUP[] = "brindlecaster-streams";

// How many uids one start looks at before it gives up: busy ones are
// those whose earlier stream left processes behind, and the search starts
// past the last uid given out, so it rarely meets one.
inline constexpr std::size_t UID_TRIES = 64;

// Why a command could not start when every candidate was taken.
inline constexpr char NO_FREE_UID[] = "no uid of 81920-98303 is free";

// Whether each stream's command gets a uid of its own: set by
// `command_identity_init` when the daemon is not root but holds CAP_SETUID
// and CAP_SETGID, as the packaged service does. Otherwise commands run as
// the daemon itself: as root for a daemon run by hand as root, as the user
// for one without the capabilities.
extern bool switching_uids;
// The gid of COMMAND_GROUP, once `switching_uids` is set.
extern gid_t command_gid;

// Decides how commands run, from the daemon's credentials. When uids are
// switched: looks COMMAND_GROUP up, leaves the daemon's supplementary
// groups as the commands get them (those of the service, without the
// daemon's own group), and installs the filter that confines every later
// change of uid or gid to the range and COMMAND_GROUP (uid_filter.h).
// Fatal start-up errors end the process with one line on standard error.
// Must run before anything serves, and before any thread exists.
void command_identity_init();

// Returns a uid of the range for a new command, the least recently given
// out first, that no live stream holds and no process has as its real
// uid; or -1 (as uid_t) when UID_TRIES of them are all taken.
uid_t command_uid_find();

// `uid` now belongs to a live stream; the next search starts after it.
void command_uid_hold(uid_t uid);
// The stream that held `uid` has ended. Its processes may still run: the
// search skips it until none does. A uid outside the range is ignored.
void command_uid_release(uid_t uid);
