// event_crowd: many browsers' worth of event-stream requests at once, as the
// gateway's end-to-end test makes them through a web server.
//
//   event_crowd ADDRESS PORT PATH CLIENTS EVENTS SECONDS
//
// Opens CLIENTS connections to ADDRESS:PORT (IPv4), sends each
// `GET PATH HTTP/1.1` and reads, on one epoll loop, the response head and
// then the body, chunked or not, until every client holds EVENTS whole
// events of the web example's clock or SECONDS have passed. Prints one line
// of counts and the clock's process ids that the events named; exits 0 when
// every client got 200, text/event-stream and EVENTS whole events.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct client {
  int fd = -1;
  std::string in;    // bytes read and not yet taken
  std::string body;  // the body, de-chunked, not yet split into events
  bool head_done = false;
  bool chunked = false;
  bool ok_status = false;
  bool event_stream = false;
  bool broken = false;  // an event that is not one whole tick, or bad framing
  bool closed = false;
  int events = 0;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

// Moves whole chunks of `in` into `body`; false on bad framing.
bool dechunk(client& c) {
  for (;;) {
    const auto line_end = c.in.find("\r\n");
    if (line_end == std::string::npos) return true;
    char* end = nullptr;
    const unsigned long size = std::strtoul(c.in.c_str(), &end, 16);
    if (end == c.in.c_str()) return false;
    if (size == 0) return true;  // the last chunk: the response has ended
    if (c.in.size() < line_end + 2 + size + 2) return true;
    c.body.append(c.in, line_end + 2, size);
    c.in.erase(0, line_end + 2 + size + 2);
  }
}

void take_events(client& c, std::set<std::string>& pids) {
  static const std::regex tick(
      R"(id: (\d+)\ndata: \{"n": \1, "time": "\d\d:\d\d:\d\d", "pid": (\d+)\})");
  for (std::size_t end; (end = c.body.find("\n\n")) != std::string::npos;) {
    const std::string event = c.body.substr(0, end);
    c.body.erase(0, end + 2);
    std::smatch m;
    if (std::regex_match(event, m, tick)) {
      ++c.events;
      pids.insert(m[2]);
    } else {
      c.broken = true;
    }
  }
}

void take_head(client& c) {
  const auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return;
  const std::string head = lower(c.in.substr(0, end + 2));
  c.in.erase(0, end + 4);
  c.head_done = true;
  c.ok_status = head.rfind("http/1.1 200 ", 0) == 0;
  c.event_stream =
      head.find("\r\ncontent-type: text/event-stream") != std::string::npos;
  c.chunked =
      head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
}

int connect_to(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) == -1 &&
      errno != EINPROGRESS) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: event_crowd ADDRESS PORT PATH CLIENTS EVENTS "
                 "SECONDS\n");
    return 64;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 64;
  const std::string request = std::string("GET ") + argv[3] +
                              " HTTP/1.1\r\nHost: localhost\r\n"
                              "Accept: text/event-stream\r\n\r\n";
  const int count = std::atoi(argv[4]);
  const int want = std::atoi(argv[5]);
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::seconds(std::atoi(argv[6]));

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<client> clients(static_cast<std::size_t>(count));
  for (auto& c : clients) {
    c.fd = connect_to(address);
    if (c.fd == -1) {
      c.closed = true;
      continue;
    }
    // Sent once the connection is up (EPOLLOUT, then EPOLLIN alone).
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &c;
    (void)epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &event);
  }

  std::set<std::string> pids;
  int satisfied = 0;
  std::vector<epoll_event> ready(256);
  while (satisfied < count && std::chrono::steady_clock::now() < give_up) {
    const int n =
        epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), 100);
    for (int i = 0; i < n; ++i) {
      auto& c =
          *static_cast<client*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if ((ready[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0) {
        const bool sent =
            send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &c;
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &event);
        if (!sent) c.broken = true;
        continue;
      }
      char chunk[16384];
      const ssize_t got = read(c.fd, chunk, sizeof chunk);
      const int before = c.events;
      if (got <= 0) {
        if (got == -1 && errno == EAGAIN) continue;
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.closed = true;
        if (c.events < want) ++satisfied;  // done, though not served
        continue;
      }
      c.in.append(chunk, static_cast<std::size_t>(got));
      if (!c.head_done) take_head(c);
      if (!c.head_done) continue;
      if (c.chunked) {
        if (!dechunk(c)) c.broken = true;
      } else {
        c.body += c.in;
        c.in.clear();
      }
      take_events(c, pids);
      if (before < want && c.events >= want) ++satisfied;
    }
  }

  int ok = 0, stream = 0, served = 0, broken = 0, closed = 0;
  for (const auto& c : clients) {
    ok += c.ok_status;
    stream += c.event_stream;
    served += c.ok_status && c.event_stream && c.events >= want && !c.broken;
    broken += c.broken;
    closed += c.closed && c.events < want;
  }
  std::printf(
      "clients %d; status 200: %d; text/event-stream: %d; with %d whole "
      "events: %d; broken: %d; closed early: %d; clock pids:",
      count, ok, stream, want, served, broken, closed);
  for (const auto& pid : pids) std::printf(" %s", pid.c_str());
  std::printf("\n");
  return served == count ? 0 : 1;
}
