// The seccomp filter that bounds what CAP_SETUID and CAP_SETGID can do in
// the daemon and everything it starts.
#pragma once

#include <sys/types.h>

// Installs, for this process and every process it starts from now on, a
// filter under which setuid, setreuid, setresuid and setfsuid accept only
// uids in [first, last], the gid calls only `gid`, and setgroups nothing:
// each call outside that fails with EPERM, as it would without the
// capability. So the daemon can enter its range and never uid 0, nor any
// other uid or group. Sets no_new_privs first, which the filter needs
// without CAP_SYS_ADMIN. Returns 0, or -1 with errno set.
int install_uid_filter(uid_t first, uid_t last, gid_t gid);
