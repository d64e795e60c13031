// main() of the end-to-end tests: enters the sandbox of sandbox.h, then
// runs the tests as the first process of the new PID namespace.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "sandbox.h"

namespace brindle_e2e {

namespace {

std::string unavailable = "the sandbox was not entered";

std::string failed(const char* what) {
  return std::string("end-to-end tests need root and namespaces: ") + what +
         ": " + std::strerror(errno);
}

// The new network namespace starts with its loopback interface down.
bool raise_loopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// Runs in the namespace's first process; returns why it failed, or "".
std::string build_inside() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("make / private");
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failed("mount tmpfs on /run");
  }
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0) {
    return failed("mount /proc");
  }
  if (!raise_loopback()) return failed("bring up lo");
  // Writes to peers that went away must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  return "";
}

// Enters the namespaces. In the calling process it returns only inside the
// new PID namespace's first process; the original process waits for that
// one and exits with its status.
void enter() {
  if (geteuid() != 0) {
    unavailable = "end-to-end tests need root (mount and network namespaces)";
    return;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) != 0) {
    unavailable = failed("unshare");
    return;
  }
  const pid_t first = fork();
  if (first < 0) {
    unavailable = failed("fork");
    return;
  }
  if (first > 0) {
    // Outside: stand by. A test runner that kills this process on a
    // timeout takes the whole namespace with it (the death signal below).
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  unavailable = build_inside();
}

}  // namespace

const std::string& sandbox_unavailable() { return unavailable; }

}  // namespace brindle_e2e

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (for CTest's discovery) needs no sandbox.
  if (!testing::GTEST_FLAG(list_tests)) brindle_e2e::enter();
  return RUN_ALL_TESTS();
}
