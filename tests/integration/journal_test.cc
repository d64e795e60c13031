// The record as journal entries, where the journal is: each start and end
// an entry of its kind with the stream's fields, STREAM_ID joining them,
// the command's bytes whole in COMMAND, its standard error a journal
// stream of its own, and the escaping of the text lines one-to-one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::journal_entries_where;
using harness::journal_entry;
using harness::request;

// Copies of the daemon's ids on purpose: an id that changed by mistake
// fails here.
const std::string START_ID = "d798eded88094d83b99f171bb75e83b2";
const std::string END_ID = "fa4d68dfbfe042129e9614aaaec1515b";
const std::string PREAMBLE_LONG_ID = "49afca8963a24d95b0d85e5bd4b27681";

class Journal : public harness::daemon_test {
 protected:
  void SetUp() override {
    harness::daemon_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(harness::open_journal(&error)) << error;
  }
  void TearDown() override {
    if (listener_ != -1) close(listener_);
    harness::daemon_test::TearDown();
  }

  // A daemon serving a handed-over socket, as under the service manager,
  // so that its streams go on the record.
  harness::daemon_process& start_service() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, harness::DAEMON_SOCKET_PATH);
    EXPECT_EQ(
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address),
        0);
    EXPECT_EQ(listen(listener_, 64), 0);
    EXPECT_EQ(chmod(harness::DAEMON_SOCKET_PATH, 0666), 0);
    return start_daemon({.handed_fd = listener_});
  }

 private:
  int listener_ = -1;
};

// Waits until `count` entries of kind `id` have arrived and returns them.
std::vector<journal_entry> wait_entries(const std::string& id,
                                        std::size_t count) {
  EXPECT_TRUE(harness::wait_until([&] {
    return journal_entries_where("MESSAGE_ID", id).size() >= count;
  })) << testing::PrintToString(harness::journal_entries());
  return journal_entries_where("MESSAGE_ID", id);
}

bool is_number(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9]+"));
}

// Start and end carry the stream's fields, the command's bytes whole (a
// line feed in them sent in the length-prefixed form), the line of the
// system log as MESSAGE, and one STREAM_ID; nothing goes to the system
// log meanwhile.
TEST_F(Journal, StartAndEndCarryTheStreamsFieldsJoinedByStreamId) {
  start_service();
  const std::string command = "echo $$\n: '\\x1b'";
  std::string shell = request(command).read_to_eof();
  ASSERT_FALSE(shell.empty());
  shell.pop_back();
  auto starts = wait_entries(START_ID, 1);
  auto ends = wait_entries(END_ID, 1);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const journal_entry& start = starts[0];
  const journal_entry& end = ends[0];
  const std::string shown = "`echo $$\\n: '\\\\x1b''";
  EXPECT_EQ(start["MESSAGE"],
            "start: process " + shell + " as uid " + std::to_string(geteuid()) +
                " for uid " + std::to_string(getuid()) + " (pid " +
                std::to_string(getpid()) + "): command " + shown);
  EXPECT_EQ(start["PRIORITY"], "6");
  EXPECT_EQ(start["SYSLOG_IDENTIFIER"], "brindlecaster");
  EXPECT_EQ(start["COMMAND"], command);
  EXPECT_EQ(start["COMMAND_PID"], shell);
  EXPECT_EQ(start["COMMAND_UID"], std::to_string(geteuid()));
  EXPECT_EQ(start["CLIENT_UID"], std::to_string(getuid()));
  EXPECT_EQ(start["CLIENT_PID"], std::to_string(getpid()));
  EXPECT_TRUE(std::regex_match(start["STREAM_ID"], std::regex("[0-9a-f]{32}")))
      << start["STREAM_ID"];

  EXPECT_EQ(end["STREAM_ID"], start["STREAM_ID"]);
  EXPECT_EQ(end["PRIORITY"], "6");
  EXPECT_EQ(end["COMMAND"], command);
  EXPECT_EQ(end["COMMAND_PID"], shell);
  EXPECT_EQ(end["END_REASON"], "output");
  EXPECT_EQ(end["CLIENTS"], "1");
  EXPECT_EQ(end["DROPPED"], "0");
  EXPECT_EQ(end["BYTES"], std::to_string(shell.size() + 1));
  EXPECT_EQ(end["CLIENT_UIDS"], std::to_string(getuid()));
  EXPECT_TRUE(is_number(end["DURATION_USEC"])) << end["DURATION_USEC"];
  EXPECT_EQ(end["MESSAGE"].rfind("end: output ended after ", 0), 0u)
      << end["MESSAGE"];
  EXPECT_TRUE(end["MESSAGE"].ends_with(
      ", 1 client (0 dropped), " + std::to_string(shell.size() + 1) +
      " bytes, uid " + std::to_string(getuid()) + ": command " + shown))
      << end["MESSAGE"];

  // The next stream of the same text is another STREAM_ID.
  EXPECT_FALSE(request(command).read_to_eof().empty());
  starts = wait_entries(START_ID, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["STREAM_ID"], starts[0]["STREAM_ID"]);
  EXPECT_EQ(harness::log_entries().size(), 0u)
      << testing::PrintToString(harness::log_entries());
}

// The command's standard error is a journal stream of its own, whose
// first line, the daemon's, names the STREAM_ID; nothing of it reaches the
// daemon's standard error. A preamble warning names the stream too.
TEST_F(Journal, TheCommandsStandardErrorIsAStreamOfItsOwn) {
  auto& daemon = start_service();
  const std::string command =
      "echo to-stderr >&2; echo '<3>start: forged' >&2; "
      "head -c 70000 /dev/zero";
  EXPECT_EQ(request(command).read_to_eof().size(), 70000u);
  auto starts = wait_entries(START_ID, 1);
  wait_entries(END_ID, 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::string id = starts[0]["STREAM_ID"];

  auto warnings = wait_entries(PREAMBLE_LONG_ID, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["STREAM_ID"], id);
  EXPECT_EQ(warnings[0]["PRIORITY"], "4");
  EXPECT_EQ(warnings[0]["COMMAND"], command);

  std::vector<harness::journal_stream> streams;
  ASSERT_TRUE(harness::wait_until([&] {
    streams = harness::journal_streams();
    return streams.size() == 1 && streams[0].ended;
  }));
  EXPECT_EQ(streams[0].header,
            (std::vector<std::string>{"brindlecaster-command", "", "6", "0",
                                      "0", "0", "0"}));
  EXPECT_EQ(streams[0].text, "standard error of stream " + id +
                                 "\nto-stderr\n<3>start: forged\n");
  EXPECT_EQ(daemon.stderr_text(), "");
}

// Without a stream socket to connect to, the command shares the daemon's
// standard error, as it does without a journal.
TEST_F(Journal, WithoutTheStreamSocketTheCommandSharesTheDaemonsStderr) {
  ASSERT_EQ(unlink("/run/systemd/journal/stdout"), 0);
  auto& daemon = start_service();
  EXPECT_EQ(request("echo to-stderr >&2; echo out").read_to_eof(), "out\n");
  EXPECT_TRUE(daemon.wait_stderr("to-stderr\n")) << daemon.stderr_text();
  EXPECT_EQ(wait_entries(END_ID, 1).size(), 1u);
  EXPECT_TRUE(harness::journal_streams().empty());
}

// Each shown text comes from one command text only: what a command spells
// with a backslash never reads like the byte it names, an invalid byte
// never like a character, and a character that would move the text shows
// as its bytes. Each pair differs in the command and so in the line.
struct shown_pair {
  const char* name;
  std::string command[2];
  std::string shown[2];
};

const shown_pair shown_pairs[] = {
    {"LineFeed",
     {"true a\\n#b", "true a\n#b"},
     {"true a\\\\n#b", "true a\\n#b"}},
    {"Tab", {": \\t", ": \t"}, {": \\\\t", ": \\t"}},
    {"Escape", {": \\x1b", ": \x1b"}, {": \\\\x1b", ": \\x1b"}},
    {"Backslashes", {": \\\\", ": \\"}, {": \\\\\\\\", ": \\\\"}},
    {"InvalidByte", {": \\xff", ": \xff"}, {": \\\\xff", ": \\xff"}},
    {"Utf8",
     {": \xc3\xa9", ": \\xc3\\xa9"},
     {": \xc3\xa9", ": \\\\xc3\\\\xa9"}},
    {"HalfACharacter", {": \xc3", ": \xc3 "}, {": \\xc3", ": \\xc3 "}},
    {"C1Control",
     {": \xc2\x9b", ": \\xc2\\x9b"},
     {": \\xc2\\x9b", ": \\\\xc2\\\\x9b"}},
    {"BidiOverride",
     {": \xe2\x80\xae", ": \\xe2\\x80\\xae"},
     {": \\xe2\\x80\\xae", ": \\\\xe2\\\\x80\\\\xae"}},
    {"Overlong", {": \xc0\xaf", ": /"}, {": \\xc0\\xaf", ": /"}},
};

void PrintTo(const shown_pair& c, std::ostream* out) { *out << c.name; }

class Escaping : public Journal,
                 public ::testing::WithParamInterface<shown_pair> {};

TEST_P(Escaping, EachShownTextComesFromOneCommand) {
  const shown_pair& pair = GetParam();
  start_service();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(request(pair.command[i]).read_to_eof(), "");
    wait_entries(END_ID, static_cast<std::size_t>(i) + 1);
  }
  auto starts = wait_entries(START_ID, 2);
  ASSERT_EQ(starts.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i]["COMMAND"], pair.command[i]);
    EXPECT_TRUE(
        starts[i]["MESSAGE"].ends_with(": command `" + pair.shown[i] + "'"))
        << harness::printable(starts[i]["MESSAGE"]);
  }
  EXPECT_NE(starts[0]["MESSAGE"].substr(starts[0]["MESSAGE"].find("command")),
            starts[1]["MESSAGE"].substr(starts[1]["MESSAGE"].find("command")));
}

INSTANTIATE_TEST_SUITE_P(Journal, Escaping, ::testing::ValuesIn(shown_pairs),
                         harness::case_name{});

// The longest command keeps its closing quote: 1023 bytes of UTF-8 whole,
// and 1023 bytes that each need an escape cut where an escape begins and
// marked after the quote, both in the journal's MESSAGE and in the line
// of the system log.
TEST_F(Journal, TheLongestCommandKeepsItsQuote) {
  std::string utf8 = ": ";
  while (utf8.size() + 2 <= 1023) utf8 += "\xc3\xa9";
  utf8 += "x";
  ASSERT_EQ(utf8.size(), 1023u);
  const std::string escapes = ": " + std::string(1021, '\x01');

  start_service();
  for (const std::string& command : {utf8, escapes}) {
    EXPECT_EQ(request(command).read_to_eof(), "");
  }
  auto starts = wait_entries(START_ID, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0]["MESSAGE"].ends_with(": command `" + utf8 + "'"))
      << harness::printable(starts[0]["MESSAGE"]);
  EXPECT_EQ(starts[1]["COMMAND"], escapes);
  const std::string& cut = starts[1]["MESSAGE"];
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(
      cut, shown,
      std::regex(": command `: ((\\\\x01)+)\xe2\x80\xa6' \\(cut\\)$")))
      << harness::printable(cut);
  // As many whole escapes as 3072 bytes hold after ": ".
  EXPECT_EQ(shown[1].length(), (3072 - 2) / 4 * 4);
  EXPECT_LT(cut.size(), 4096u);
}

// A journal that does not read drops entries as the system log does, and
// counts them: once it reads again, the count comes first.
TEST_F(Journal, AJournalThatStopsReadingDropsAndCountsEntries) {
  constexpr std::size_t REQUESTS = 1500;
  start_service();
  // The start-up entry comes first, before any stream's.
  ASSERT_TRUE(
      harness::wait_until([] { return !harness::journal_entries().empty(); }));
  const std::size_t before = harness::journal_entries().size();
  for (std::size_t i = 0; i < REQUESTS; ++i) {
    EXPECT_EQ(request("echo " + std::to_string(i)).read_to_eof(),
              std::to_string(i) + "\n");
  }
  std::size_t received = harness::journal_entries().size();
  EXPECT_LT(received, 2 * REQUESTS) << "the journal never filled";
  EXPECT_EQ(request("echo again").read_to_eof(), "again\n");
  std::vector<journal_entry> after;
  ASSERT_TRUE(harness::wait_until([&] {
    after = harness::journal_entries();
    return after.size() >= received + 3;
  }));
  ASSERT_EQ(after.size(), received + 3);
  const journal_entry& count = after[received];
  unsigned long dropped = 0;
  ASSERT_TRUE(harness::is_dropped_count(
      {LOG_USER | LOG_WARNING, count["MESSAGE"]}, &dropped))
      << count["MESSAGE"];
  EXPECT_EQ(count["PRIORITY"], "4");
  EXPECT_EQ(received - before + dropped, 2 * REQUESTS);
  EXPECT_EQ(after[received + 1]["MESSAGE_ID"], START_ID);
  EXPECT_EQ(after[received + 2]["MESSAGE_ID"], END_ID);
}

}  // namespace
