// Sizes the daemon sets on its client sockets, which the benchmarks' floor
// and load clients must set alike to be compared with it. Not part of the
// protocol: a client never needs them.
#pragma once

// Send buffer asked for each client socket. The socket buffer is a
// subscriber's only slack (there is no queue per subscriber), so a healthy
// reader descheduled for a moment must not be dropped for want of it. At
// 1 MiB, fast readers on a loaded machine were still dropped in some runs;
// at 2 MiB in none. A reader that stops costs up to about 4 MB of kernel
// memory before it is dropped.
inline constexpr int CLIENT_SEND_BUFFER = 2 << 20;
