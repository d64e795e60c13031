// The status line's timing, with the clock passed in: a line at most once
// a second after the last one, only when it says something new, one more
// look while bytes flow, and no timeout left once nothing changes.
#include "daemon/status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/spawn.h"
#include "stream/stream.h"
#include "sys/clock.h"
#include "sys/notify.h"

namespace {

// A notification socket of the test's own, named in NOTIFY_SOCKET when the
// status module opens it.
class Status : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_NE(fd_, -1);
    const std::string path = dir_.path() + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", path.c_str(), 1), 0);
    ASSERT_TRUE(notify_open());
    // Taken out of the environment, so that no command inherits it.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  }
  void TearDown() override {
    notify_close();
    if (fd_ != -1) close(fd_);
  }

  // What arrived since the last call.
  std::vector<std::string> received() {
    std::vector<std::string> got;
    char buffer[512];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) >= 0;) {
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  harness::temp_dir dir_;
  int fd_ = -1;
};

using lines = std::vector<std::string>;

TEST_F(Status, ALineAtMostOnceASecondAndOnlyWhileSomethingChanges) {
  // The first line goes out between these two readings of the clock.
  const std::int64_t before = monotonic_ms();
  status_ready();
  const std::int64_t t0 = monotonic_ms();
  EXPECT_EQ(received(), (lines{"READY=1\nSTATUS=0 streams, 0 clients, 0 B/s"}));
  EXPECT_FALSE(status_armed());
  EXPECT_EQ(status_timeout(t0), -1);

  // An event arms the timeout, due a second after the last line.
  status_touch();
  EXPECT_TRUE(status_armed());
  status_send_if_due(before + 999);
  EXPECT_EQ(received(), lines{});
  EXPECT_TRUE(status_armed());
  // Due, with nothing new to say: nothing is sent, and no timeout stays.
  status_send_if_due(t0 + 1000);
  EXPECT_EQ(received(), lines{});
  EXPECT_FALSE(status_armed());

  // Bytes read: the next line, a second after the last look, shows their
  // rate, and one more look follows a second later...
  bytes_read_ended += 3000;
  status_touch();
  status_touch();
  EXPECT_EQ(status_timeout(t0 + 1500), 500);
  status_send_if_due(t0 + 1999);
  EXPECT_EQ(received(), lines{});
  status_send_if_due(t0 + 2000);
  EXPECT_EQ(received(), (lines{"STATUS=0 streams, 0 clients, 3000 B/s"}));
  EXPECT_TRUE(status_armed());
  // ... which shows the rate fall to 0, and then nothing is armed.
  status_send_if_due(t0 + 3000);
  EXPECT_EQ(received(), (lines{"STATUS=0 streams, 0 clients, 0 B/s"}));
  EXPECT_FALSE(status_armed());
  EXPECT_EQ(status_timeout(t0 + 3000), -1);

  status_stopping();
  EXPECT_EQ(received(), (lines{"STOPPING=1"}));
}

// Without NOTIFY_SOCKET nothing is armed, whatever happens.
TEST(StatusUnasked, NothingIsArmedWithoutANotificationSocket) {
  ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
  EXPECT_FALSE(notify_open());
  status_ready();
  status_touch();
  EXPECT_FALSE(status_armed());
  EXPECT_EQ(status_timeout(monotonic_ms()), -1);
}

}  // namespace
