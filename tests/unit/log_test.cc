// The log writer in process, on a stream /dev/log whose connection is made
// to take only part of a message: the one case that a daemon run from
// outside never reaches, since its messages are far shorter than what a
// Unix stream socket takes in one piece.
#include "sys/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

class LogWriter : public harness::daemon_test {
 protected:
  void TearDown() override {
    log_close();
    harness::daemon_test::TearDown();
  }
};

// A message that went out in part is dropped and counted, and the next
// one goes out whole on a new connection: every whole message the log
// receives is exactly one that was sent, never the rest of one glued to
// the start of another.
TEST_F(LogWriter, APartialSendOnAStreamIsADropAndANewConnection) {
  std::string error;
  ASSERT_TRUE(harness::restart_log(&error, harness::log_kind::STREAM)) << error;
  // The writer's socket takes the lowest free descriptor.
  int expected_fd = dup(STDERR_FILENO);
  ASSERT_NE(expected_fd, -1);
  (void)close(expected_fd);
  log_open();
  int type = 0;
  socklen_t length = sizeof type;
  ASSERT_EQ(getsockopt(expected_fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
  ASSERT_EQ(type, SOCK_STREAM);
  // The smallest send buffer the kernel allows, about 4.5 KiB, takes a
  // 3000-byte message in two pieces, and takes a piece while what it holds
  // is below its size: after a short message, the first long one finds
  // room for its first piece only.
  int size = 1;
  ASSERT_EQ(setsockopt(expected_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size),
            0);

  constexpr std::size_t MESSAGES = 8;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < MESSAGES; ++i) {
    sent.push_back("message " + std::to_string(i) + " " +
                   std::string(i == 0 ? 1 : 3000, static_cast<char>('a' + i)));
    log_message(LOG_WARNING, "%s", sent.back().c_str());
  }
  // Whatever was dropped is reported before this one.
  log_message(LOG_WARNING, "last");

  std::size_t whole = 0;
  std::size_t cut = 0;
  unsigned long dropped = 0;
  for (const harness::log_line& line : harness::log_lines()) {
    if (line.cut) {
      ++cut;
      bool prefix = false;
      for (const std::string& message : sent) {
        prefix = prefix ||
                 line.raw.find(message.substr(0, 100)) != std::string::npos;
      }
      EXPECT_TRUE(prefix) << harness::printable(line.raw.substr(0, 200));
      continue;
    }
    EXPECT_EQ(line.priority, LOG_USER | LOG_WARNING);
    unsigned long reported = 0;
    if (harness::is_dropped_count({line.priority, line.message}, &reported)) {
      dropped += reported;
      continue;
    }
    if (line.message == "last") continue;
    bool known = false;
    for (const std::string& message : sent)
      known = known || line.message == message;
    EXPECT_TRUE(known) << harness::printable(line.message.substr(0, 200));
    ++whole;
  }
  EXPECT_GE(cut, 1u) << "no message went out in part";
  EXPECT_GE(dropped, cut);
  EXPECT_EQ(whole + dropped, MESSAGES);
  EXPECT_EQ(harness::count_log({LOG_USER | LOG_WARNING, "last"}), 1u);
}

}  // namespace
