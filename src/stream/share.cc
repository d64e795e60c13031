// The descriptors held per uid, in a small hash of intrusive buckets, and
// the refusal that keeps a reserve for every uid but the largest holder.
#include "stream/share.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>

#include "sys/clock.h"
#include "sys/log.h"

namespace {

// Few uids connect at once (each is an account), so a fixed table keeps
// the buckets short without ever growing.
constexpr std::size_t BUCKETS = 256;
uid_share* buckets[BUCKETS];

std::size_t limit = 0;    // RLIMIT_NOFILE, soft
std::size_t own = 0;      // what the daemon holds for itself
std::size_t reserve = 0;  // kept for uids other than the largest holder
std::size_t total = 0;    // counted for every uid
// The refusal episode of uids that hold nothing, named by the last one.
uid_share newcomers;

std::size_t bucket_of(uid_t uid) {
  // Fibonacci hashing: consecutive uids spread over the table.
  return (static_cast<std::uint32_t>(uid) * 2654435769U) >> 24U;
}
static_assert(BUCKETS == 256, "bucket_of keeps the top eight bits");

uid_share* find(uid_t uid) {
  for (uid_share* s = buckets[bucket_of(uid)]; s != nullptr; s = s->next) {
    if (s->uid == uid) return s;
  }
  return nullptr;
}

uid_share* add(uid_t uid) {
  auto* share = new (std::nothrow) uid_share{};
  if (share == nullptr) return nullptr;
  share->uid = uid;
  uid_share*& head = buckets[bucket_of(uid)];
  share->next = head;
  if (head != nullptr) head->prev = share;
  head = share;
  return share;
}

void remove(uid_share* share) {
  if (share->next != nullptr) share->next->prev = share->prev;
  if (share->prev != nullptr) {
    share->prev->next = share->next;
  } else {
    buckets[bucket_of(share->uid)] = share->next;
  }
  delete share;
}

// Descriptors open now, from /proc; where it cannot be read, the lowest
// free number, which is the same when the daemon has no gap below it.
std::size_t count_open() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest == -1) return 0;
    (void)close(lowest);
    return static_cast<std::size_t>(lowest);
  }
  std::size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  (void)closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Descriptors that clients may still take, the spare and what the daemon
// holds for itself set aside; negative when a stream's pipe has taken
// part of the spare.
long long available() {
  return static_cast<long long>(limit) - static_cast<long long>(own) -
         static_cast<long long>(SHARE_SPARE) - static_cast<long long>(total);
}

void log_repeats(uid_share* share) {
  if (share->repeats == 0) return;
  log_message(LOG_WARNING,
              "uid %u holds %zu descriptors: its connections are refused, to "
              "keep a reserve for other uids (repeated %lu times)",
              static_cast<unsigned>(share->uid), share->held, share->repeats);
  share->repeats = 0;
}

void end_episode(uid_share* share) {
  if (!share->refusing) return;
  log_repeats(share);
  share->refusing = false;
}

// The first refusal of an episode is logged; the others are counted, and
// the count logged once a minute.
void note_refusal(uid_share* share) {
  std::int64_t now = monotonic_ms();
  if (!share->refusing) {
    log_message(LOG_WARNING,
                "uid %u holds %zu descriptors: its connections are refused, "
                "to keep a reserve for other uids",
                static_cast<unsigned>(share->uid), share->held);
    share->refusing = true;
    share->summary_at_ms = now + SHARE_SUMMARY_MS;
    return;
  }
  ++share->repeats;
  if (now >= share->summary_at_ms) {
    log_repeats(share);
    share->summary_at_ms = now + SHARE_SUMMARY_MS;
  }
}

}  // namespace

void share_open() {
  rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0 ||
      current.rlim_cur == RLIM_INFINITY) {
    return;  // no limit known: nothing is refused
  }
  limit = static_cast<std::size_t>(current.rlim_cur);
  own = count_open();
  reserve = limit / 20 < SHARE_MIN_RESERVE ? SHARE_MIN_RESERVE : limit / 20;
}

uid_share* share_take(uid_t uid) {
  uid_share* share = find(uid);
  long long free = available();
  if (limit != 0 && free <= static_cast<long long>(reserve)) {
    std::size_t held = share == nullptr ? 0 : share->held;
    if (static_cast<long long>(held) >= free) {
      // A uid that holds nothing is refused only once nothing is free; it
      // has no record, so such uids share one episode.
      if (share == nullptr) newcomers.uid = uid;
      note_refusal(share == nullptr ? &newcomers : share);
      return nullptr;
    }
  }
  if (share == nullptr) {
    end_episode(&newcomers);
    share = add(uid);
    if (share == nullptr) return nullptr;
  }
  end_episode(share);
  ++share->held;
  ++total;
  return share;
}

uid_share* share_hold(uid_share* share) {
  ++share->held;
  ++total;
  return share;
}

void share_give(uid_share* share) {
  if (share == nullptr) return;
  --total;
  if (--share->held != 0) return;
  end_episode(share);
  remove(share);
}
