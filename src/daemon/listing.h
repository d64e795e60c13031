// What an administrator asks of a running daemon: SIGUSR1 logs one entry
// per running stream, and the start-up entry says which build runs.
//
// The handler only sets a flag; the loop writes the entries.
#pragma once

#include <csignal>

// Set by `on_listing_signal`; cleared by `listing_log`.
extern volatile std::sig_atomic_t listing_requested;

// Handler of SIGUSR1: sets `listing_requested`, nothing else.
void on_listing_signal(int signal_number);

// Logs one INFO entry per stream in `streams`, newest first, and clears
// `listing_requested`.
void listing_log();

// Logs the INFO entry with the version and the source revision.
void log_startup();
