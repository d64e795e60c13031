// A new browser: reading its request head within its time and size, and
// routing it to a source or to the refusal it gets.
//
// Called only from the gateway's one thread.
#pragma once

#include <cstdint>

// Takes an accepted browser socket (non-blocking, close-on-exec). Closes it
// when no record can be had.
void intake_begin(int fd, std::int64_t now_ms);
