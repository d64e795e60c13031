// The launcher in process: the start-up cases that a daemon run from
// outside never reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/spawn.h"

namespace {

std::string read_all(int fd) {
  std::string output;
  char buffer[64];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return output;
}

// The daemon never starts with descriptors 0 and 1 both free once it has
// opened its own, so the case where the pipe's write end already is
// descriptor 1 is reached here, in a process that frees them first.
TEST(Launcher, PipeWhoseWriteEndIsStandardOutputStaysTheOutput) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    (void)close(STDIN_FILENO);
    (void)close(STDOUT_FILENO);
    int fd = spawn_command("echo reached", nullptr);
    char text[64] = "unexpected read end";
    ssize_t got = 0;
    if (fd == 0) {
      for (ssize_t n; (n = read(fd, text + got, sizeof text - 1 - got)) > 0;) {
        got += n;
      }
      text[got] = '\0';
    }
    (void)!write(report[1], text, std::strlen(text));
    _exit(0);
  }
  (void)close(report[1]);
  std::string output = read_all(report[0]);
  (void)close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(output, "reached\n");
}

// The pid handed back is the shell's own: the process that runs the
// command and that a signal to it reaches. This process does not ignore
// SIGCHLD, so the shell waits for it here as a child of its own.
TEST(Launcher, HandsBackThePidOfTheShell) {
  spawn_result started{};
  int fd = spawn_command("echo $$; exit 7", &started);
  ASSERT_NE(fd, -1);
  pid_t pid = started.pid;
  EXPECT_EQ(started.uid, geteuid());
  EXPECT_EQ(read_all(fd), std::to_string(pid) + "\n");
  (void)close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A shell that cannot be executed is reported by the child through the
// memory it shares with the launcher, with its errno, and no pipe is
// handed back. The integration tests see the log line; this one sees the
// errno itself.
TEST(Launcher, HandsBackTheErrnoOfAFailedExec) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // An environment too large for exec to take: E2BIG, whatever the
    // machine's shell.
    static char huge[200 * 1024];
    std::memset(huge, 'x', sizeof huge - 1);
    std::memcpy(huge, "HUGE=", 5);
    (void)putenv(huge);
    static char huger[200 * 1024];
    std::memset(huger, 'y', sizeof huger - 1);
    std::memcpy(huger, "HUGER=", 6);
    (void)putenv(huger);
    spawn_result started{};
    int fd = spawn_command("echo never", &started);
    char text[128];
    int n = std::snprintf(text, sizeof text, "%d %s %d", fd,
                          started.failed == nullptr ? "-" : started.failed,
                          started.error);
    (void)!write(report[1], text, static_cast<std::size_t>(n));
    _exit(0);
  }
  (void)close(report[1]);
  std::string output = read_all(report[0]);
  (void)close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(output, "-1 /bin/sh " + std::to_string(E2BIG));
}

}  // namespace
