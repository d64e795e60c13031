// The address of a Unix-domain socket at a fixed path, for bind and
// connect: the family, the path with its NUL, and the length that covers
// both and nothing after them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

// Fills `address` for `path` and returns the length to pass with it.
template <std::size_t N>
socklen_t unix_address(sockaddr_un* address, const char (&path)[N]) {
  static_assert(N <= sizeof(sockaddr_un::sun_path),
                "the path and its NUL must fit in sun_path");
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path, N);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + N);
}
