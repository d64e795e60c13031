// The start-up changes to the process itself: not dumpable, and no
// inherited descriptor beyond the standard ones left for the commands.
#include "sys/hardening.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void make_undumpable() {
  // Cannot fail for the value 0.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void close_inherited_on_exec() {
  // One call on kernels from 5.11 on.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Else one by one, up to the hard limit: a descriptor above the soft
  // one can have been inherited from a parent with a higher limit.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t last = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
  for (rlim_t fd = 3; fd < last; ++fd) {
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
      (void)fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}
