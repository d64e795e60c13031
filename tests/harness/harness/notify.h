// A stand-in for the service manager's notification socket: a datagram
// socket that a daemon is pointed at with NOTIFY_SOCKET, and what arrives
// on it, each message with the pid of its sender.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/timing.h"

namespace harness {

// One datagram as received, and the process that sent it (the kernel's
// credentials, as the service manager reads them).
struct notification {
  std::string text;
  pid_t sender = -1;
};

class notify_socket {
 public:
  // Where the socket is: a path in the test's scratch directory, or an
  // abstract name ("@..." in NOTIFY_SOCKET).
  enum class address { PATH, ABSTRACT };

  // Binds the socket; a failure is recorded in the test.
  explicit notify_socket(address kind = address::PATH);
  ~notify_socket();
  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;

  // "NOTIFY_SOCKET=...", for daemon_options::extra_environment.
  const std::string& variable() const { return variable_; }

  // Every message received so far, oldest first (what has arrived is
  // taken without waiting).
  const std::vector<notification>& received();
  // Waits until a message for which `match` holds has arrived; returns
  // whether one did by `limit`.
  bool wait_for(const std::function<bool(const notification&)>& match,
                deadline limit = deadline());
  // Waits for a message whose text is exactly `text`.
  bool wait_for_text(const std::string& text, deadline limit = deadline());

 private:
  void take(int timeout_ms);

  int fd_ = -1;
  std::string variable_;
  std::vector<notification> received_;
};

}  // namespace harness
