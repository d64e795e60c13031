// The stand-in notification socket and what it receives.
#include "harness/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "harness/sandbox.h"

namespace harness {

notify_socket::notify_socket(address kind) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ == -1) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  // The sender's credentials come with each message, as the service
  // manager asks for them.
  int on = 1;
  (void)setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name;
  socklen_t length = 0;
  if (kind == address::PATH) {
    name = scratch_path("notify");
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                    name.size() + 1);
  } else {
    // Abstract names are shared by the network namespace, which other
    // tests may share: this process's pid and a count make it unique.
    static std::atomic<int> count{0};
    name = "brindlecaster-test-notify-" + std::to_string(getpid()) + "-" +
           std::to_string(count++);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                    name.size());
    name = "@" + name;
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
    return;
  }
  // A daemon run as another uid must be able to send to it.
  if (kind == address::PATH) (void)chmod(name.c_str(), 0666);
  variable_ = "NOTIFY_SOCKET=" + name;
}

notify_socket::~notify_socket() {
  if (fd_ != -1) close(fd_);
}

void notify_socket::take(int timeout_ms) {
  if (fd_ == -1) return;
  pollfd in{fd_, POLLIN, 0};
  if (poll(&in, 1, timeout_ms) <= 0) return;
  for (;;) {
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{text, sizeof text};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) return;
    notification got{std::string(text, static_cast<std::size_t>(n)), -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        got.sender = cred.pid;
      }
    }
    received_.push_back(std::move(got));
  }
}

const std::vector<notification>& notify_socket::received() {
  take(0);
  return received_;
}

bool notify_socket::wait_for(
    const std::function<bool(const notification&)>& match, deadline limit) {
  std::size_t seen = 0;
  for (;;) {
    for (; seen < received_.size(); ++seen) {
      if (match(received_[seen])) return true;
    }
    if (limit.passed()) return false;
    take(limit.poll_timeout(100));
  }
}

bool notify_socket::wait_for_text(const std::string& text, deadline limit) {
  return wait_for([&](const notification& n) { return n.text == text; }, limit);
}

}  // namespace harness
