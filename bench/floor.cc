// bench_floor: the least work any server of this design can do, as the
// yardstick the daemon is measured against. It makes exactly the hot path's
// system calls and nothing else: no framing, no states, no queue.
//
//   bench_floor fanout --clients N [--sndbuf B] [--blocking] [--read-size R]
//       accepts N clients, starts one command per distinct request, then
//       per readiness report: one epoll_wait for one event, one read of at
//       most R bytes (default 1024), one write per client of that command. A
//       client that connects meanwhile is a joiner: accept, read the request to
//       its end, write the command's preamble, close. Client sockets are set up
//       as the daemon sets them up (non-blocking, a send buffer of
//       CLIENT_SEND_BUFFER), and a client whose write falls short is closed:
//       a server of this design cannot wait for a client. --sndbuf B asks
//       for B bytes instead (0: the kernel's default), which shows how much
//       slack a subscriber needs; --blocking writes to blocking sockets with
//       the default buffer and drops nobody, which no server of this design
//       may do, to show what flow control would change.
//   bench_floor joins
//       starts the first client's command and keeps its preamble; then per
//       client: accept, read the request to EOF, write the preamble, close.
//   common: --path P (default /var/run/brindlecaster.sock)
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "tuning.h"

namespace {

// What one read asks for unless --read-size says otherwise: the 1 KiB
// floor. The 64 KiB floor (one pipe's default capacity) is the same server
// with R = 65536.
constexpr std::size_t READ_CHUNK = 1024;

int listen_on(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) BENCH_DIE_ERRNO("socket");
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
    BENCH_DIE_ERRNO("bind %s", path);
  if (listen(fd, 16) == -1) BENCH_DIE_ERRNO("listen");
  return fd;
}

// Reads a request until the client half-closes, as the daemon does.
std::string read_request(int fd) {
  char text[REQUEST_MAX + 1];
  std::size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, text + len, REQUEST_MAX - len);
    if (n > 0) {
      len += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      BENCH_DIE_ERRNO("read request");
    }
  }
  text[len] = '\0';
  return text;  // a NUL inside ends the command, as in the daemon
}

// "/bin/sh" "-c" the command, its standard output on a pipe; returns the
// read end. The child is not waited for: it is reaped by whoever inherits it.
int spawn(const std::string& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) BENCH_DIE_ERRNO("pipe2");
  pid_t pid = fork();
  if (pid == -1) BENCH_DIE_ERRNO("fork");
  if (pid == 0) {
    (void)dup2(ends[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "/bin/sh", "-c", command.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  (void)close(ends[1]);
  return ends[0];
}

// One command and the clients that asked for it.
struct group {
  std::string request;
  int pipe_fd = -1;
  std::string preamble;  // its first bytes, up to the first empty line
  bool preamble_done = false;
  std::vector<int> fds;
};

// A client that joins while the output flows: read the request to its end,
// write the held preamble of its command, close. As in the joins mode, the
// floor makes a joiner no subscriber: it only pays for the join itself.
void serve_joiner(int listen_fd, const std::vector<group>& groups) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd == -1) return;
  std::string request = read_request(fd);
  const group* g = &groups[0];
  for (const group& other : groups) {
    if (other.request == request) g = &other;
  }
  // A client gone before its preamble is no fault of the floor's.
  [[maybe_unused]] const ssize_t sent =
      write(fd, g->preamble.data(), g->preamble.size());
  (void)close(fd);
}

void run_fanout(int listen_fd, std::size_t clients, bool blocking, int sndbuf,
                std::size_t read_size) {
  // The clients, grouped by request, each group's command started once all
  // have arrived.
  std::vector<group> groups;
  for (std::size_t i = 0; i < clients; ++i) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) BENCH_DIE_ERRNO("accept4");
    std::string request = read_request(fd);
    if (!blocking) {
      if (sndbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf,
                                   sizeof sndbuf) == -1) {
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      }
      (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    group* g = nullptr;
    for (group& other : groups) {
      if (other.request == request) g = &other;
    }
    if (g == nullptr) {
      groups.emplace_back();
      g = &groups.back();
      g->request = request;
    }
    g->fds.push_back(fd);
  }

  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd == -1) BENCH_DIE_ERRNO("epoll_create1");
  for (group& g : groups) {
    g.pipe_fd = spawn(g.request);
    epoll_event event;
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &g;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, g.pipe_fd, &event) == -1)
      BENCH_DIE_ERRNO("epoll_ctl");
  }
  epoll_event listen_event;
  listen_event.events = EPOLLIN;
  listen_event.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &listen_event) == -1)
    BENCH_DIE_ERRNO("epoll_ctl");

  std::vector<char> buffer(read_size);
  std::size_t running = groups.size();
  while (running > 0) {
    epoll_event event;
    int ready = epoll_wait(epoll_fd, &event, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) BENCH_DIE_ERRNO("epoll_wait");
    if (event.data.ptr == nullptr) {
      serve_joiner(listen_fd, groups);
      continue;
    }
    group& g = *static_cast<group*>(event.data.ptr);
    ssize_t n = read(g.pipe_fd, buffer.data(), read_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, g.pipe_fd, nullptr);
      (void)close(g.pipe_fd);
      for (int fd : g.fds) {
        if (fd >= 0) (void)close(fd);
      }
      --running;
      continue;
    }
    if (!g.preamble_done) {
      g.preamble.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t pair = g.preamble.find("\n\n");
      if (pair != std::string::npos) {
        g.preamble.resize(pair + 2);
        g.preamble_done = true;
      }
    }
    for (int& fd : g.fds) {
      if (fd < 0) continue;
      if (write(fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
        (void)close(fd);
        fd = -1;
      }
    }
  }
}

void run_joins(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd == -1) BENCH_DIE_ERRNO("accept4");
  int pipe_fd = spawn(read_request(fd));

  // The preamble: everything up to and including the first empty line.
  std::string preamble;
  char buffer[READ_CHUNK];
  for (;;) {
    ssize_t n = read(pipe_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) BENCH_DIE("the command ended before its preamble");
    preamble.append(buffer, static_cast<std::size_t>(n));
    std::size_t pair = preamble.find("\n\n");
    if (pair != std::string::npos) {
      preamble.resize(pair + 2);
      break;
    }
  }

  for (;;) {
    // A client gone before its preamble is no fault of the floor's.
    [[maybe_unused]] const ssize_t sent =
        write(fd, preamble.data(), preamble.size());
    (void)close(fd);
    do {
      fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) BENCH_DIE_ERRNO("accept4");
    (void)read_request(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) BENCH_DIE("usage: bench_floor fanout|joins [options]");
  std::string mode = argv[1];
  const char* path = SOCKET_PATH;
  std::size_t clients = 1;
  int sndbuf = CLIENT_SEND_BUFFER;
  bool blocking = false;
  std::size_t read_size = READ_CHUNK;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--blocking") {
      blocking = true;
      continue;
    }
    if (i + 1 >= argc) BENCH_DIE("%s needs a value", argv[i]);
    const char* value = argv[++i];
    if (name == "--path") {
      path = value;
    } else if (name == "--clients") {
      clients = std::strtoul(value, nullptr, 10);
    } else if (name == "--read-size") {
      read_size = std::strtoul(value, nullptr, 10);
      if (read_size == 0) BENCH_DIE("--read-size must be at least 1");
    } else if (name == "--sndbuf") {
      sndbuf = std::atoi(value);
    } else {
      BENCH_DIE("unknown option %s", name.c_str());
    }
  }
  // Departed clients show as failed writes, as in the daemon.
  signal(SIGPIPE, SIG_IGN);
  int listen_fd = listen_on(path);
  if (mode == "fanout") {
    run_fanout(listen_fd, clients, blocking, sndbuf, read_size);
  } else if (mode == "joins") {
    run_joins(listen_fd);
  } else {
    BENCH_DIE("unknown mode %s", mode.c_str());
  }
  (void)unlink(path);
  return 0;
}
