// The request head of a new browser: read as it comes, parsed when whole,
// and answered with a refusal or handed to the daemon's side.
#include "gateway/intake.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gateway/connection.h"
#include "gateway/request.h"
#include "gateway/sources.h"
#include "gateway/upstream.h"
#include "sys/clock.h"

namespace {

// A head is read here, after what came before it; only a head that is not
// yet whole is copied into its connection's buffer. Most heads come in one
// read and are never copied.
char scratch[HEAD_MAX];

int status_of(request_verdict verdict) {
  switch (verdict) {
    case HEAD_BAD:
      return 400;
    case HEAD_TOO_LARGE:
      return 431;
    case HEAD_VERSION:
      return 505;
    case HEAD_METHOD:
      return 405;
    default:
      return 500;
  }
}

bool keep_partial(connection* conn, std::size_t total) {
  auto* kept = static_cast<char*>(std::realloc(conn->buffer, total));
  if (kept == nullptr) return false;
  std::memcpy(kept, scratch, total);
  conn->buffer = kept;
  conn->len = total;
  return true;
}

// A whole, well-formed head: its target names a source or gets 404.
void route(connection* conn, const request_head& head) {
  conn->head_only = head.head_only;
  std::free(conn->buffer);
  conn->buffer = nullptr;
  conn->len = 0;
  std::string_view name;
  if (!source_name(std::string_view(head.target, head.target_len), &name)) {
    connection_refuse(conn, 404);
    return;
  }
  switch (check_source(name)) {
    case SOURCE_READY:
      upstream_start(conn, name, monotonic_ms());
      return;
    case SOURCE_MISSING:
      connection_refuse(conn, 404);
      return;
    case SOURCE_UNSAFE:
      connection_refuse(conn, 503);
      return;
  }
}

void on_head_event(watch* self, std::uint32_t /*events*/) {
  auto* conn = static_cast<connection*>(self->owner);
  if (conn->state != CONN_HEAD) return;
  std::size_t have = conn->len;
  // A null buffer when nothing was kept, which memcpy may not be given.
  if (have > 0) std::memcpy(scratch, conn->buffer, have);
  ssize_t n;
  do {
    n = recv(conn->browser_fd, scratch + have, HEAD_MAX - have, MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // Gone before its head was whole: nothing to answer.
    connection_close(conn);
    return;
  }
  std::size_t total = have + static_cast<std::size_t>(n);
  request_head head;
  request_verdict verdict = parse_request_head(scratch, total, &head);
  if (verdict == HEAD_INCOMPLETE) {
    if (!keep_partial(conn, total)) connection_close(conn);
    return;
  }
  if (verdict != HEAD_OK) {
    connection_refuse(conn, status_of(verdict));
    return;
  }
  route(conn, head);
}

}  // namespace

void intake_begin(int fd, std::int64_t now_ms) {
  (void)connection_create(fd, now_ms, on_head_event);
}
