// What a member's command can reach: under the service's identity (a uid
// and CAP_SETUID and CAP_SETGID, as the unit gives them) every stream's
// command runs under a uid of its own, neither the daemon's nor another
// stream's, and reaches neither; the daemon's memory is refused even to a
// command of its own uid; the capabilities cannot take the daemon to
// uid 0; a shell that cannot be executed is logged; and no descriptor the
// daemon inherited reaches a command.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::client;
using harness::request;

// The range the package reserves, as the daemon's documentation gives it.
constexpr uid_t RANGE_FIRST = 81920;
constexpr uid_t RANGE_LAST = 98303;
// The daemon's uid when it runs as another user.
constexpr uid_t SERVICE_UID = 61020;

class Isolation : public harness::daemon_test {
 protected:
  // The daemon as the packaged service runs it.
  harness::daemon_process& start_service() {
    std::string error;
    EXPECT_TRUE(harness::add_command_group(&error)) << error;
    return start_daemon({.uid = SERVICE_UID, .switch_capabilities = true});
  }
};

#define SKIP_UNLESS_ROOT()                                                  \
  if (!harness::enter_sandbox().can_switch_uid())                           \
  GTEST_SKIP() << "needs root in the sandbox to run the daemon as another " \
                  "uid"

// The words of a command's preamble line: it writes one line of facts and
// an empty line, then stays until the test lets it go.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A command that reports who it is ("uid gid groups pid pgid CapPrm
// CapEff CapInh CapAmb"), then sleeps so that its stream lives on.
std::string identity_command(const std::string& tag) {
  return "echo $(id -u) $(id -g) $(id -G | tr ' ' ,) $$ "
         "$(cut -d' ' -f5 /proc/$$/stat) "
         "$(awk '/^Cap(Prm|Eff|Inh|Amb)/ { printf \"%s \", $2 }' "
         "/proc/self/status); echo; exec sleep 60 # " +
         tag;
}

// Under the service, two streams' commands run as two uids of the range,
// neither the daemon's, each in the commands' group with no other group,
// leading a process group of its own, and with no capability left.
TEST_F(Isolation, TwoStreamsRunUnderUidsOfTheirOwn) {
  SKIP_UNLESS_ROOT();
  start_service();
  client a = request(identity_command("a"));
  client b = request(identity_command("b"));
  auto fa = words(a.read_until("\n\n"));
  auto fb = words(b.read_until("\n\n"));
  ASSERT_EQ(fa.size(), 9u);
  ASSERT_EQ(fb.size(), 9u);
  for (const auto& f : {fa, fb}) {
    uid_t uid = static_cast<uid_t>(std::stoul(f[0]));
    EXPECT_GE(uid, RANGE_FIRST);
    EXPECT_LE(uid, RANGE_LAST);
    EXPECT_NE(uid, SERVICE_UID);
    std::string group = std::to_string(harness::COMMAND_GROUP_GID);
    EXPECT_EQ(f[1], group);
    EXPECT_EQ(f[2], group) << "supplementary groups";
    EXPECT_EQ(f[3], f[4]) << "the shell leads its own process group";
    for (int i = 5; i < 9; ++i) EXPECT_EQ(f[i], "0000000000000000") << i;
  }
  EXPECT_NE(fa[0], fb[0]);
}

// A uid is taken while any process of its stream remains, even after the
// stream and the daemon that started it have ended: a background process
// left by a command keeps its uid from the next daemon's first stream,
// which would otherwise be given the same first uid of the range.
TEST_F(Isolation, AUidStaysTakenWhileAProcessOfItsStreamRemains) {
  SKIP_UNLESS_ROOT();
  auto first_uid = [&] {
    auto& daemon = start_service();
    std::string got =
        request("sleep 60 >/dev/null 2>&1 & echo $! $(id -u)").read_to_eof();
    daemon.stop();
    return words(got);
  };
  auto left = first_uid();
  ASSERT_EQ(left.size(), 2u);
  pid_t lingering = std::stoi(left[0]);
  ASSERT_TRUE(harness::process_alive(lingering));
  auto next = first_uid();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_NE(next[1], left[1]) << "uid " << left[1] << " given out again "
                              << "while process " << lingering << " has it";
  (void)kill(lingering, SIGKILL);
}

// What one member's command tries against another's and the daemon: read
// its environment and memory, and signal it. All refused, under the
// service; the daemon's memory is refused as well to a command of the
// daemon's own uid (a daemon without the capabilities), being not
// dumpable.
struct reach_case {
  const char* name;
  bool as_service;
};
class Reach : public Isolation,
              public ::testing::WithParamInterface<reach_case> {};

TEST_P(Reach, ACommandReachesNeitherTheDaemonNorAnotherStream) {
  SKIP_UNLESS_ROOT();
  auto& daemon = GetParam().as_service ? start_service()
                                       : start_daemon({.uid = SERVICE_UID});
  client other = request(identity_command("other"));
  auto facts = words(other.read_until("\n\n"));
  ASSERT_EQ(facts.size(), 9u);
  const std::string pid = facts[3];
  // Each probe prints "yes" when it got through.
  auto tries = [](const std::string& target) {
    return "for f in environ mem; do "
           "(exec 3</proc/" +
           target +
           "/$f) 2>/dev/null && echo -n \"$f:yes \" "
           "|| echo -n \"$f:no \"; done; "
           "kill -0 " +
           target +
           " 2>/dev/null && echo -n 'signal:yes ' "
           "|| echo -n 'signal:no '";
  };
  std::string daemon_pid = std::to_string(daemon.pid());
  std::string got = request("echo -n $PPID' '; " + tries(daemon_pid) +
                            "; echo -n '| '; " + tries(pid))
                        .read_to_eof();
  std::string daemon_side = GetParam().as_service
                                ? "environ:no mem:no signal:no "
                                : "environ:no mem:no signal:yes ";
  std::string other_side = GetParam().as_service
                               ? "environ:no mem:no signal:no "
                               : "environ:yes mem:yes signal:yes ";
  EXPECT_EQ(got, daemon_pid + " " + daemon_side + "| " + other_side);
}

INSTANTIATE_TEST_SUITE_P(Isolation, Reach,
                         ::testing::Values(reach_case{"service", true},
                                           reach_case{"own_uid", false}),
                         harness::case_name{});

// The daemon's own start-up, in a process that holds CAP_SETUID and
// CAP_SETGID as the service does, leaves it unable to take uid 0 or any
// uid or group outside what commands get, even from inside the range.
TEST_F(Isolation, TheDaemonsProcessCannotTakeUidZero) {
  SKIP_UNLESS_ROOT();
  std::string error;
  ASSERT_TRUE(harness::add_command_group(&error)) << error;
  harness::spawn_options how;
  how.argv = {harness::reachable_copy(UID_PROBE)};
  how.uid = SERVICE_UID;
  how.switch_capabilities = true;
  harness::run_result result = harness::run(how, "");
  EXPECT_EQ(result.status, harness::exit_status::code(0)) << result.err;
  EXPECT_EQ(result.out,
            "switching yes\n"
            "setresuid-0 EPERM\n"
            "setuid-0 EPERM\n"
            "setreuid-0 EPERM\n"
            "setfsuid-0 EPERM\n"
            "setresuid-below EPERM\n"
            "setresuid-above EPERM\n"
            "setresgid-0 EPERM\n"
            "setgroups-0 EPERM\n"
            "setresgid-group ok\n"
            "setresuid-range ok\n"
            "setresuid-0-after EPERM\n");
}

// A shell that cannot be executed: the child hands its errno back, the
// daemon logs it with the shell, and the client's connection closes
// without data. The shell is taken away in this test's own mount
// namespace only.
struct exec_case {
  const char* name;
  int error;
};
class ExecFailure : public Isolation,
                    public ::testing::WithParamInterface<exec_case> {};

TEST_P(ExecFailure, IsLoggedWithTheShellAndTheReason) {
  start_daemon();
  std::string error;
  if (GetParam().error == EACCES) {
    // A file that is not executable, bound over the shell.
    std::string file = harness::scratch_path("not-a-shell");
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(fd, -1);
    (void)close(fd);
    ASSERT_EQ(mount(file.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  } else {
    // An empty folder over the shell's own.
    ASSERT_EQ(mount("tmpfs", "/bin", "tmpfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
  }
  EXPECT_EQ(request("echo never").read_to_eof(), "");
  harness::log_entry line{LOG_USER | LOG_WARNING,
                          std::string("unable to run command `echo never': "
                                      "/bin/sh: ") +
                              std::strerror(GetParam().error)};
  EXPECT_TRUE(harness::wait_for_log(line))
      << testing::PrintToString(harness::log_entries());
}

INSTANTIATE_TEST_SUITE_P(Isolation, ExecFailure,
                         ::testing::Values(exec_case{"not_executable", EACCES},
                                           exec_case{"missing", ENOENT}),
                         harness::case_name{});

// A descriptor the daemon was started with beyond 0-2 (here 5, left open
// by a careless parent) is made close-on-exec at start, so no command
// gets it.
TEST_F(Isolation, AnInheritedDescriptorFiveIsClosedInCommands) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  auto& daemon = start_daemon({.inherited_fds = {{ends[0], 5}}});
  (void)close(ends[0]);
  EXPECT_EQ(request(std::string("exec ") + COMMAND_PROBE).read_until("\n"),
            "fds: 0 1 2\n");
  std::vector<int> fds = daemon.fds();
  EXPECT_NE(std::find(fds.begin(), fds.end(), 5), fds.end())
      << "the daemon itself keeps it";
  (void)close(ends[1]);
}

}  // namespace
