// The live view: READY=1 and the status line on the service manager's
// notification socket, with no timer left running once nothing changes;
// the SIGUSR1 listing of exactly the streams that run; and the start-up
// entry that says which build serves.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "version.h"

namespace {

using harness::client;
using harness::exit_status;
using harness::notification;
using harness::notify_socket;
using harness::request;

constexpr int USER_INFO = LOG_USER | LOG_INFO;

class LiveView : public harness::daemon_test {};

bool is_status(const notification& n) { return n.text.starts_with("STATUS="); }

struct notify_case {
  const char* name;
  notify_socket::address address;
};

void PrintTo(const notify_case& c, std::ostream* out) { *out << c.name; }

class Notify : public LiveView,
               public testing::WithParamInterface<notify_case> {};

// READY=1 with the first line once the daemon serves; a new line when the
// streams or clients change, never the same line twice in a row; the last
// one says nothing runs, and then the daemon waits with no timeout. Only
// the daemon sends, and its commands do not see the socket.
TEST_P(Notify, ReadyThenAStatusLineWhileSomethingChanges) {
  notify_socket manager(GetParam().address);
  ASSERT_FALSE(manager.variable().empty());
  auto& daemon = start_daemon({.extra_environment = {manager.variable()}});
  EXPECT_TRUE(
      manager.wait_for_text("READY=1\nSTATUS=0 streams, 0 clients, 0 B/s"));
  EXPECT_EQ(request("echo ${NOTIFY_SOCKET-unset}").read_to_eof(), "unset\n");

  harness::gate go("go");
  const std::string command =
      "printf 'p\\n\\n'; " + go.wait_command() + "; printf 'e\\n\\n'";
  client a = request(command);
  client b = request(command);
  EXPECT_EQ(a.read_until("\n\n"), "p\n\n");
  EXPECT_EQ(b.read_until("\n\n"), "p\n\n");
  EXPECT_TRUE(manager.wait_for([](const notification& n) {
    return n.text.starts_with("STATUS=1 stream, 2 clients, ");
  })) << testing::PrintToString(manager.received().size());
  ASSERT_TRUE(go.release());
  EXPECT_EQ(a.read_to_eof(), "e\n\n");
  EXPECT_EQ(b.read_to_eof(), "e\n\n");
  EXPECT_TRUE(daemon.wait_idle_untimed())
      << "a timer still runs once nothing changes";
  const auto& got = manager.received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().text, "STATUS=0 streams, 0 clients, 0 B/s");
  std::string previous;
  for (const auto& n : got) {
    EXPECT_EQ(n.sender, daemon.pid()) << n.text;
    if (!is_status(n)) continue;
    EXPECT_NE(n.text, previous) << "the same line sent twice";
    previous = n.text;
  }

  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_TRUE(manager.wait_for_text("STOPPING=1"));
}

INSTANTIATE_TEST_SUITE_P(
    LiveView, Notify,
    testing::Values(notify_case{"Path", notify_socket::address::PATH},
                    notify_case{"Abstract", notify_socket::address::ABSTRACT}),
    harness::case_name{});

// Output that keeps flowing shows as bytes a second, and once it stops the
// rate falls back to 0 and the daemon arms no timer any more.
TEST_F(LiveView, TheRateFallsToZeroOnceTheOutputStops) {
  notify_socket manager;
  auto& daemon = start_daemon({.extra_environment = {manager.variable()}});
  harness::gate go("go");
  const std::string command =
      "printf 'p\\n\\n'; while :; do printf 'x\\n\\n';"
      " sleep 0.01; done & " +
      go.wait_command() + "; kill $!; exec sleep 600";
  client a = request(command);
  EXPECT_EQ(a.read_until("\n\n"), "p\n\n");
  EXPECT_TRUE(manager.wait_for([](const notification& n) {
    return n.text.starts_with("STATUS=1 stream, 1 client, ") &&
           !n.text.ends_with(" 0 B/s");
  }));
  ASSERT_TRUE(go.release());
  EXPECT_TRUE(manager.wait_for([](const notification& n) {
    return n.text == "STATUS=1 stream, 1 client, 0 B/s";
  }));
  EXPECT_TRUE(daemon.wait_idle_untimed());
  a.close();
}

// The mask of /proc/PID/status's SigCgt has SIGUSR1 once the daemon
// answers it; before that it would end the daemon.
bool answers_sigusr1(pid_t pid) {
  auto caught = harness::signal_field(pid, "SigCgt");
  return caught && (*caught & harness::signal_bits({SIGUSR1})) != 0;
}

// Sends SIGUSR1 and waits until the daemon has taken it and is back in its
// wait: by then its listing has been written.
void ask_for_listing(harness::daemon_process& daemon) {
  daemon.signal(SIGUSR1);
  const auto usr1 = harness::signal_bits({SIGUSR1});
  EXPECT_TRUE(harness::wait_until([&] {
    auto pending = harness::signal_field(daemon.pid(), "SigPnd");
    auto shared = harness::signal_field(daemon.pid(), "ShdPnd");
    return pending && shared && (*pending & usr1) == 0 && (*shared & usr1) == 0;
  }));
  EXPECT_TRUE(daemon.wait_idle());
}

// The listing's entries by command, their run time cut out ("S"), which
// no test can know.
std::map<std::string, std::string> listing() {
  std::map<std::string, std::string> entries;
  for (const auto& entry : harness::log_entries()) {
    const std::string& m = entry.message;
    if (entry.priority != USER_INFO || !m.starts_with("running: ")) continue;
    auto age = m.find(" for ");
    auto seconds = m.find(" s, ", age);
    auto command = m.find(": command `");
    if (age == std::string::npos || seconds == std::string::npos ||
        command == std::string::npos) {
      entries["unparsed"] = m;
      continue;
    }
    std::string key = m.substr(command + 11, m.size() - command - 12);
    EXPECT_EQ(entries.count(key), 0u) << "listed twice: " << m;
    entries[key] = m.substr(0, age + 5) + "S" + m.substr(seconds);
  }
  return entries;
}

struct listing_case {
  const char* name;
  bool service;  // a socket handed over: on the record
};

void PrintTo(const listing_case& c, std::ostream* out) { *out << c.name; }

class Listing : public LiveView,
                public testing::WithParamInterface<listing_case> {};

// Two streams run, one with two clients, after another has ended: SIGUSR1
// lists exactly the two, and once one has ended, only the other. On the
// record an entry says how many clients the stream served and their uids;
// off it, no uid is known.
TEST_P(Listing, SigusrListsExactlyTheRunningStreams) {
  std::optional<harness::handed_socket> socket;
  harness::daemon_options options;
  if (GetParam().service) {
    socket.emplace();
    ASSERT_NE(socket->fd, -1);
    options.handed_fd = socket->fd;
  }
  auto& daemon = start_daemon(options);
  ASSERT_TRUE(
      harness::wait_until([&] { return answers_sigusr1(daemon.pid()); }));
  EXPECT_EQ(request("echo ended").read_to_eof(), "ended\n");

  harness::gate go_a("a");
  harness::gate go_b("b");
  // No backslash in them, so that each reads in the entry as written.
  const std::string a_command =
      "echo $$; echo; " + go_a.wait_command() + "; echo a";
  const std::string b_command =
      "echo $$; echo; " + go_b.wait_command() + "; echo b";
  client a1 = request(a_command);
  client a2 = request(a_command);
  client b1 = request(b_command);
  std::string a_pid = a1.read_until("\n\n");
  EXPECT_EQ(a2.read_until("\n\n"), a_pid);
  std::string b_pid = b1.read_until("\n\n");
  a_pid.resize(a_pid.size() - 2);
  b_pid.resize(b_pid.size() - 2);

  const std::string uid = std::to_string(geteuid());
  auto entry = [&](const std::string& pid, int now, const std::string& bytes,
                   const std::string& command) {
    std::string totals = GetParam().service
                             ? (now == 1 ? "1 client in all (0 dropped), " +
                                               bytes + " bytes, uid " + uid
                                         : std::to_string(now) +
                                               " clients in all (0 dropped), " +
                                               bytes + " bytes, uid " + uid)
                             : bytes + " bytes (0 dropped)";
    return "running: process " + pid + " as uid " + uid + " for S s, " +
           std::to_string(now) + (now == 1 ? " client" : " clients") +
           " now, " + totals + ": command `" + command + "'";
  };
  const std::string a_bytes = std::to_string(a_pid.size() + 2);
  const std::string b_bytes = std::to_string(b_pid.size() + 2);

  harness::forget_log();
  ask_for_listing(daemon);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                           {a_command, entry(a_pid, 2, a_bytes, a_command)},
                           {b_command, entry(b_pid, 1, b_bytes, b_command)}}));

  ASSERT_TRUE(go_b.release());
  EXPECT_EQ(b1.read_to_eof(), "b\n");
  harness::forget_log();
  ask_for_listing(daemon);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{
                           {a_command, entry(a_pid, 2, a_bytes, a_command)}}));

  ASSERT_TRUE(go_a.release());
  EXPECT_EQ(a1.read_to_eof(), "a\n");
  EXPECT_EQ(a2.read_to_eof(), "a\n");
  harness::forget_log();
  ask_for_listing(daemon);
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
}

INSTANTIATE_TEST_SUITE_P(LiveView, Listing,
                         testing::Values(listing_case{"OnTheRecord", true},
                                         listing_case{"ByHand", false}),
                         harness::case_name{});

// Output that never pauses keeps an event ready at every wait: SIGUSR1
// must still be answered.
TEST_F(LiveView, SigusrIsAnsweredThoughOutputNeverPauses) {
  auto& daemon = start_daemon();
  ASSERT_TRUE(
      harness::wait_until([&] { return answers_sigusr1(daemon.pid()); }));
  constexpr int READERS = 4;
  harness::busy_readers readers(READERS);
  harness::forget_log();
  daemon.signal(SIGUSR1);
  // A reader that falls behind is dropped, and its stream ends with it:
  // what is listed are readers' streams, each once (listing() checks).
  EXPECT_TRUE(harness::wait_until([] { return !listing().empty(); }));
  for (const auto& [command, entry] : listing()) {
    bool a_reader = false;
    for (int i = 1; i <= READERS; ++i) {
      a_reader =
          a_reader || command.ends_with("; exec yes " + std::to_string(i));
    }
    EXPECT_TRUE(a_reader) << entry;
  }
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  EXPECT_TRUE(readers.wait_ended());
}

// Where the journal is, a listed stream is an entry of its own kind with
// the fields of its end entry so far, joined to its start by STREAM_ID,
// and the start-up entry carries the version and revision as fields.
TEST_F(LiveView, TheListingAndTheStartUpAreJournalEntriesWithFields) {
  std::string error;
  ASSERT_TRUE(harness::open_journal(&error)) << error;
  harness::handed_socket socket(0666);
  ASSERT_NE(socket.fd, -1);
  auto& daemon = start_daemon({.handed_fd = socket.fd});
  ASSERT_TRUE(
      harness::wait_until([&] { return answers_sigusr1(daemon.pid()); }));
  // Copies of the daemon's ids on purpose: an id that changed by mistake
  // fails here.
  const std::string STARTED_ID = "0908526607f04519884b0e3977bf01f3";
  const std::string START_ID = "d798eded88094d83b99f171bb75e83b2";
  const std::string LISTED_ID = "8d1392f5ec01469593dd76aac8860e22";

  harness::gate go("go");
  const std::string command =
      "echo; echo; " + go.wait_command() + "; echo done";
  client c = request(command);
  EXPECT_EQ(c.read_until("\n\n"), "\n\n");
  ask_for_listing(daemon);
  auto listed = harness::journal_entries_where("MESSAGE_ID", LISTED_ID);
  auto started = harness::journal_entries_where("MESSAGE_ID", START_ID);
  ASSERT_EQ(listed.size(), 1u)
      << testing::PrintToString(harness::journal_entries());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(listed[0]["STREAM_ID"], started[0]["STREAM_ID"]);
  EXPECT_FALSE(listed[0]["STREAM_ID"].empty());
  EXPECT_EQ(listed[0]["COMMAND"], command);
  EXPECT_EQ(listed[0]["COMMAND_PID"], started[0]["COMMAND_PID"]);
  EXPECT_EQ(listed[0]["COMMAND_UID"], std::to_string(geteuid()));
  EXPECT_EQ(listed[0]["CLIENTS_NOW"], "1");
  EXPECT_EQ(listed[0]["CLIENTS"], "1");
  EXPECT_EQ(listed[0]["DROPPED"], "0");
  EXPECT_EQ(listed[0]["BYTES"], "2");
  EXPECT_EQ(listed[0]["CLIENT_UIDS"], std::to_string(getuid()));
  EXPECT_FALSE(listed[0]["DURATION_USEC"].empty());
  EXPECT_EQ(listed[0]["MESSAGE"].rfind(
                "running: process " + started[0]["COMMAND_PID"] + " ", 0),
            0u)
      << listed[0]["MESSAGE"];

  auto startup = harness::journal_entries_where("MESSAGE_ID", STARTED_ID);
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0]["VERSION"], BRINDLECASTER_VERSION);
  EXPECT_EQ(startup[0]["REVISION"], BRINDLECASTER_REVISION);
  EXPECT_EQ(startup[0]["PRIORITY"], "6");
  ASSERT_TRUE(go.release());
  EXPECT_EQ(c.read_to_eof(), "done\n");
}

// By hand no client is counted or its uid kept: the listed entry carries
// what is known, and no CLIENTS or CLIENT_UIDS that would say none; and
// there is no start-up entry.
TEST_F(LiveView, ByHandTheListedEntryCarriesOnlyWhatIsKnown) {
  std::string error;
  ASSERT_TRUE(harness::open_journal(&error)) << error;
  auto& daemon = start_daemon();
  ASSERT_TRUE(
      harness::wait_until([&] { return answers_sigusr1(daemon.pid()); }));
  harness::gate go("go");
  const std::string command =
      "echo; echo; " + go.wait_command() + "; echo done";
  client c = request(command);
  EXPECT_EQ(c.read_until("\n\n"), "\n\n");
  ask_for_listing(daemon);
  const auto entries = harness::journal_entries();
  ASSERT_EQ(entries.size(), 1u) << testing::PrintToString(entries);
  const auto& listed = entries[0];
  EXPECT_EQ(listed["MESSAGE_ID"], "8d1392f5ec01469593dd76aac8860e22");
  EXPECT_EQ(listed["COMMAND"], command);
  EXPECT_EQ(listed["CLIENTS_NOW"], "1");
  EXPECT_EQ(listed["BYTES"], "2");
  EXPECT_EQ(listed["DROPPED"], "0");
  EXPECT_FALSE(listed["DURATION_USEC"].empty());
  EXPECT_FALSE(listed.field("CLIENTS").has_value());
  EXPECT_FALSE(listed.field("CLIENT_UIDS").has_value());
  ASSERT_TRUE(go.release());
  EXPECT_EQ(c.read_to_eof(), "done\n");
}

// Under the service manager the first entry says which build serves.
TEST_F(LiveView, TheStartUpEntryNamesTheVersionAndRevision) {
  harness::handed_socket socket;
  ASSERT_NE(socket.fd, -1);
  auto& daemon = start_daemon({.handed_fd = socket.fd});
  EXPECT_TRUE(harness::wait_for_log(
      {USER_INFO, "brindlecaster " BRINDLECASTER_VERSION
                  " (revision " BRINDLECASTER_REVISION ") serving"}));
  EXPECT_EQ(daemon.stop(), exit_status::code(0));
  const auto entries = harness::log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().message.rfind("brindlecaster ", 0), 0u);
}

}  // namespace
