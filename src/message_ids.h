// The MESSAGE_ID of each kind of journal entry the daemon writes: fixed
// 128-bit ids, made once, that never change meaning. A query by one
// (journalctl MESSAGE_ID=...) finds every entry of that kind, and the
// catalog (packaging/brindlecaster.catalog) explains each to journalctl -x.
// Add an id here and an entry to the catalog together.
#pragma once

// A stream started: who asked, which process runs it (record.h).
inline constexpr char MESSAGE_ID_STREAM_START[] =
    "d798eded88094d83b99f171bb75e83b2";
// A stream ended: why, how long it ran, whom it served (record.h).
inline constexpr char MESSAGE_ID_STREAM_END[] =
    "fa4d68dfbfe042129e9614aaaec1515b";
// Reserved: one entry per running stream, when the daemon is asked to
// list them; carries the same fields as the end entry.
inline constexpr char MESSAGE_ID_STREAM_LISTED[] =
    "8d1392f5ec01469593dd76aac8860e22";
// Reserved: the daemon started; its version and source revision.
inline constexpr char MESSAGE_ID_DAEMON_STARTED[] =
    "0908526607f04519884b0e3977bf01f3";
// A command could not be started (intake).
inline constexpr char MESSAGE_ID_UNABLE_TO_RUN[] =
    "6512c124ee26406db7e40b19173ca1c4";
// A preamble passed PREAMBLE_WARN_SIZE without an empty line (fanout).
inline constexpr char MESSAGE_ID_PREAMBLE_LONG[] =
    "49afca8963a24d95b0d85e5bd4b27681";
// A preamble reached PREAMBLE_MAX: the stream ends (fanout).
inline constexpr char MESSAGE_ID_PREAMBLE_LIMIT[] =
    "8f48c557a0a04817b9ec4741af62fa77";
// A preamble would take the preambles past PREAMBLE_BUDGET (fanout).
inline constexpr char MESSAGE_ID_PREAMBLE_BUDGET[] =
    "e971ad003bf8496bbe8ea52dc93d674e";
// A preamble could not grow for want of memory (fanout).
inline constexpr char MESSAGE_ID_PREAMBLE_NO_MEMORY[] =
    "c167e3b17bac4ab796c803979464ed23";
