// The suite's workloads, each of which runs its trials and adds its
// targets and its section of the report to the context's record.
#pragma once

#include "context.h"

namespace bench {

void w1_fanout(context& ctx);     // bulk fan-out to 1, 10 and 100 readers
void w1s_sleepers(context& ctx);  // sleeping readers under 64 KiB bursts
void w2_heavy(context& ctx);      // a CPU-heavy command
void w3_joins(context& ctx);      // joins against a running command
void w4_memory(context& ctx);     // the daemon's memory per reader, stream
void w5_boundary(context& ctx);   // the micro-benchmarks
void w6_survival(context& ctx);   // fast readers under a flood, stalled ones
void w7_scale(context& ctx);      // thousands of readers of steady events
void w8_starts(context& ctx);     // command starts at two sizes of the daemon
void w9_frames(context& ctx);     // large frames at a fixed rate
void w10_fairness(context& ctx);  // a small stream beside a bulk one
void w11_browsers(context& ctx);  // browsers by the gateway, CGI, directly

}  // namespace bench
