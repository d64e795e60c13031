// The live view in the service manager: READY=1 once the daemon serves,
// then a status line ("2 streams, 5 clients, 1834 B/s") at most once a
// second while something changes, and STOPPING=1 at the end. All of it
// only when the service manager asked (NOTIFY_SOCKET); otherwise every
// call here returns at once.
//
// No timer runs while nothing changes: the loop reports each event it
// handled with `status_touch`, which arms one wait timeout; when it is
// due, the line is sent if it says something new, and the timeout is armed
// again only while bytes still flow, so that the rate falls to 0 and then
// nothing more is sent.
//
// Called only from the daemon's one thread.
#pragma once

#include <cstdint>

// The status line is sent at most this often.
inline constexpr int STATUS_INTERVAL_MS = 1000;

// Sends READY=1 with the first status line. Called once the daemon serves,
// just before the loop.
void status_ready();

// Something may have changed: arms the status timeout unless it is armed.
// Reads no clock.
void status_touch();

// True while the status timeout is armed.
bool status_armed();

// Milliseconds until the status line is due, -1 when not armed, 0 when due.
int status_timeout(std::int64_t now_ms);

// Sends the status line when it is due and says something new.
void status_send_if_due(std::int64_t now_ms);

// Sends STOPPING=1. Called once the loop has ended.
void status_stopping();
