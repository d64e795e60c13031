// The launcher in process: the one start-up case that a daemon run from
// outside never reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sys/spawn.h"

namespace {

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
    pid_t shell = -1;
    int fd = spawn_command("echo reached", &shell);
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
  std::string output;
  char buffer[64];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  (void)close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(output, "reached\n");
}

}  // namespace
