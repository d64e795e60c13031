// The gateway's epoll registrations. Each one's user data is a `watch`,
// which carries the function that handles its events and the record it is
// for, so the loop dispatches without knowing what it dispatches to.
//
// The loop fetches several events per wait, and a handler may close a
// connection whose event comes later in the same batch. Closed connections
// are therefore freed only after the batch (connection_reap), and a
// handler first checks that its connection is still open.
#pragma once

#include <cstdint>

struct watch;
using watch_handler = void (*)(watch* self, std::uint32_t events);

struct watch {
  watch_handler handler;
  void* owner;
};
