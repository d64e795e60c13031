// One browser's connection and its connection to the daemon: the record,
// the lists it is on, the bytes waiting to go to the browser, its timers,
// and its end.
//
// Called only from the gateway's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gateway/watch.h"

// Most bytes read from the daemon at once.
inline constexpr std::size_t READ_MAX = 16384;
// The most bytes that may wait for one browser that does not take what it
// is sent at once. One that falls further behind is dropped: its daemon
// connection and its socket are closed, and so a browser that stops
// reading costs the gateway no more than this. The browser's socket buffer
// is its slack before that.
inline constexpr std::size_t PENDING_MAX = 65536;
// How long a browser has to send a whole request head.
inline constexpr int HEAD_TIMEOUT_MS = 10'000;
// While the daemon's queue of connections is full, connecting is tried
// again this often, for at most CONNECT_GIVE_UP_MS.
inline constexpr int CONNECT_RETRY_MS = 10;
inline constexpr int CONNECT_GIVE_UP_MS = 5'000;

enum connection_state : int {
  CONN_HEAD,      // reading the request head
  CONN_CONNECT,   // waiting to connect to the daemon again
  CONN_PREAMBLE,  // reading the source's header block
  CONN_STREAM,    // relaying the body
  CONN_FINISH,    // writing what is left, then closing
  CONN_CLOSED,    // closed; freed after the current batch of events
};

// Zero-filled by connection_create; freed only by connection_reap.
struct connection {
  watch browser_watch;
  watch daemon_watch;
  int browser_fd;
  int daemon_fd;  // -1 when there is none
  connection_state state;
  bool head_only;      // a HEAD request: no body
  bool daemon_listed;  // daemon_fd is in the epoll set
  bool timed;          // on the timer list `timer`
  unsigned char timer;
  // CONN_HEAD and CONN_PREAMBLE: the bytes read so far that are not yet a
  // whole head or block. Otherwise the bytes waiting for the browser, of
  // which `sent` have gone. From std::malloc, null when empty.
  char* buffer;
  std::size_t len;
  std::size_t sent;
  char* name;           // the source's name until the body starts, for the log
  std::int64_t due_ms;  // the head's deadline, or the next connect try
  std::int64_t give_up_ms;  // CONN_CONNECT: when to answer 503
  // The timer list (CONN_HEAD or CONN_CONNECT), and the list of all.
  connection* timer_prev;
  connection* timer_next;
  connection* all_prev;
  connection* all_next;
};

// Takes the accepted browser socket; registers it for reading, with
// `on_head` as its handler, and starts its head's timer. On failure closes
// `fd` and returns null.
connection* connection_create(int fd, std::int64_t now_ms,
                              watch_handler on_head);

// Which timer list a connection waits on, if any. Both are kept in order
// of their due times, since every entry of a list has the same delay.
enum timer_list : int { TIMER_HEAD, TIMER_CONNECT };
// Puts the connection at the end of `list` (off any other first).
void timer_start(connection* conn, timer_list list, std::int64_t due_ms);
void timer_stop(connection* conn);

// Milliseconds until the next timer is due (0 when one is), -1 when none.
int timers_timeout(std::int64_t now_ms);
// Runs the timers that are due: a head not complete in time closes its
// connection; a connect try is made again.
void timers_run(std::int64_t now_ms);

// Sets the browser's registration to `events` (EPOLLIN, EPOLLOUT,
// EPOLLRDHUP).
void browser_watch_set(connection* conn, std::uint32_t events);
// Once the head is read: the browser is watched only for its departure
// (EPOLLRDHUP, which a peer's close or half-close raises), and for writing
// while bytes wait for it. Whatever more it sends is never read.
void browser_watch_departure(connection* conn);
// Puts the daemon's socket in the epoll set for reading, or takes it out.
void daemon_watch_set(connection* conn, bool watched);

// Appends a copy of `data[0..n)` to the bytes waiting for the browser.
// False when no memory could be had.
[[nodiscard]] bool pending_append(connection* conn, const char* data,
                                  std::size_t n);
// Writes what waits. Returns false when the browser has gone (the caller
// closes); true otherwise, with what is left still waiting.
[[nodiscard]] bool pending_flush(connection* conn);

// Writes `data[0..n)` to the browser without waiting; what it does not take
// waits, and the browser is watched for writing. False when the browser has
// gone, would have more than PENDING_MAX bytes waiting, or no memory could
// be had: the caller then closes the connection.
[[nodiscard]] bool browser_send(connection* conn, const char* data,
                                std::size_t n);

// Answers with the fixed refusal of `status` and ends the connection once
// it has gone out. The connection may be closed when this returns.
void connection_refuse(connection* conn, int status);
// Ends the response: once what waits has gone, the connection is closed.
// The daemon's connection is closed at once. The connection may be closed
// when this returns.
void connection_finish(connection* conn);

// Closes both sockets at once and marks the connection closed.
void connection_close(connection* conn);
// Frees the connections closed since the last call; the loop calls it
// after each batch of events.
void connection_reap();
// Closes and frees every connection: at exit.
void connection_close_all();

// Closes the daemon's socket of `conn`, if any, dropping its registration
// first.
void daemon_socket_close(connection* conn);
