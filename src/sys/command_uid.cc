// The commands' identity: whether they get uids of their own, the group
// they share, and which uids of the range are held by live streams.
//
// A uid is free again once no process holds it, which only the kernel
// knows for certain: getpriority(PRIO_USER, uid) walks every process and
// fails with ESRCH when none has that real uid, without needing any right
// over them. A process of the range cannot have another real uid than its
// stream's (it holds no capability, and under the unit no set-user-ID
// file can be made or take effect), so that answer is exact; and none can
// appear between the question and the start, as only the daemon gives
// uids out. The daemon keeps the uids of its live streams out of the
// search, so that it rarely asks in vain, and hands uids out round the
// range, so that one comes back long after its stream has ended.
#include "sys/command_uid.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "sys/runtime.h"
#include "sys/uid_filter.h"

bool switching_uids = false;
gid_t command_gid = 0;

namespace {

// One bit per uid of the range: held by a live stream.
std::uint64_t held[COMMAND_UID_COUNT / 64];
// The index in the range where the next search starts.
uid_t cursor = 0;

bool is_held(uid_t index) { return (held[index / 64] >> (index % 64)) & 1U; }

// Whether the daemon's effective set holds CAP_SETUID and CAP_SETGID.
bool can_switch() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  std::uint32_t need = (1U << CAP_SETUID) | (1U << CAP_SETGID);
  return (data[0].effective & need) == need;
}

// Leaves the daemon's supplementary groups as the commands shall have
// them: those the service gave it, without its own group, which is the
// socket's (a command of one member must not be able to act as the
// daemon's user).
void drop_own_group() {
  int count = getgroups(0, nullptr);
  if (count <= 0) return;
  auto* groups = new (std::nothrow) gid_t[static_cast<std::size_t>(count)];
  if (groups == nullptr) fatal("getgroups: %s\n", std::strerror(ENOMEM));
  count = getgroups(count, groups);
  if (count < 0) fatal("getgroups: %s\n", std::strerror(errno));
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (groups[i] != getgid()) groups[kept++] = groups[i];
  }
  // The C library's call, not the raw one: only it knows which call takes
  // full-width gids here. The daemon has no thread yet for it to signal.
  if (kept != count && setgroups(static_cast<std::size_t>(kept), groups) != 0) {
    fatal("setgroups: %s\n", std::strerror(errno));
  }
  delete[] groups;
}

}  // namespace

void command_identity_init() {
  if (geteuid() == 0 || !can_switch()) return;
  errno = 0;
  const group* entry = getgrnam(COMMAND_GROUP);
  if (entry == nullptr) {
    fatal("group `%s' not found: %s\n", COMMAND_GROUP,
          errno == 0 ? "no such group" : std::strerror(errno));
  }
  if (entry->gr_gid == 0) fatal("group `%s' is gid 0\n", COMMAND_GROUP);
  command_gid = entry->gr_gid;
  drop_own_group();
  if (install_uid_filter(COMMAND_UID_FIRST, COMMAND_UID_LAST, command_gid) !=
      0) {
    fatal("seccomp: %s\n", std::strerror(errno));
  }
  switching_uids = true;
}

uid_t command_uid_find() {
  std::size_t tried = 0;
  for (uid_t step = 0; step < COMMAND_UID_COUNT && tried < UID_TRIES; ++step) {
    uid_t index = (cursor + step) % COMMAND_UID_COUNT;
    if (is_held(index)) continue;
    ++tried;
    uid_t uid = COMMAND_UID_FIRST + index;
    // The raw call: the C library's turns the result into a nice value, in
    // which -1 is valid.
    if (syscall(SYS_getpriority, PRIO_USER, uid) == -1 && errno == ESRCH) {
      return uid;
    }
  }
  return static_cast<uid_t>(-1);
}

void command_uid_hold(uid_t uid) {
  if (uid < COMMAND_UID_FIRST || uid > COMMAND_UID_LAST) return;
  uid_t index = uid - COMMAND_UID_FIRST;
  held[index / 64] |= std::uint64_t{1} << (index % 64);
  cursor = (index + 1) % COMMAND_UID_COUNT;
}

void command_uid_release(uid_t uid) {
  if (uid < COMMAND_UID_FIRST || uid > COMMAND_UID_LAST) return;
  uid_t index = uid - COMMAND_UID_FIRST;
  held[index / 64] &= ~(std::uint64_t{1} << (index % 64));
}
