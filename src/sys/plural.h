// The grammar of a count in a message: "1 client", "2 clients".
#pragma once

#include <cstdint>

// "s" after every count but 1, for "%llu byte%s".
inline const char* plural_s(std::uint64_t count) {
  return count == 1 ? "" : "s";
}
