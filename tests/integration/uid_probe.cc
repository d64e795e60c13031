// A process set up as the daemon sets itself up, through the daemon's own
// start-up code (command_identity_init), that then tries to take other
// identities and prints what each attempt gave: "NAME ok" or "NAME
// ERRNO-NAME", one a line. Started by the tests with CAP_SETUID and
// CAP_SETGID as the unit gives them, so that only the filter stands in the
// way.
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/command_uid.h"

namespace {

void report(const char* name, long result) {
  std::printf("%s %s\n", name, result == 0 ? "ok" : strerrorname_np(errno));
}

}  // namespace

int main() {
  command_identity_init();
  std::printf("switching %s\n", switching_uids ? "yes" : "no");
  // Raw calls, one per kind; the C library would go through the same.
  report("setresuid-0", syscall(SYS_setresuid, 0, 0, 0));
  report("setuid-0", syscall(SYS_setuid, 0));
  report("setreuid-0", syscall(SYS_setreuid, 0, 0));
  // setfsuid gives back the old fsuid rather than 0; -1 only when refused.
  report("setfsuid-0", syscall(SYS_setfsuid, 0) == -1 ? -1 : 0);
  report("setresuid-below",
         syscall(SYS_setresuid, COMMAND_UID_FIRST - 1, COMMAND_UID_FIRST - 1,
                 COMMAND_UID_FIRST - 1));
  report("setresuid-above",
         syscall(SYS_setresuid, COMMAND_UID_LAST + 1, COMMAND_UID_LAST + 1,
                 COMMAND_UID_LAST + 1));
  report("setresgid-0", syscall(SYS_setresgid, 0, 0, 0));
  gid_t root_group = 0;
  report("setgroups-0", syscall(SYS_setgroups, 1, &root_group));
  report("setresgid-group",
         syscall(SYS_setresgid, command_gid, command_gid, command_gid));
  report("setresuid-range", syscall(SYS_setresuid, COMMAND_UID_LAST,
                                    COMMAND_UID_LAST, COMMAND_UID_LAST));
  // Back from inside the range, still holding the capability.
  report("setresuid-0-after", syscall(SYS_setresuid, 0, 0, 0));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
