// Every message the daemon can write, against the two documents that list
// them: each format string in src/ passed to the logger (log_*, and the
// log's own send_message), to the fatal exits (fatal*) or to standard
// error must appear in README.md's error table and in the DIAGNOSTICS of
// brindlecaster(8), and every message those list must exist in the code.
//
// A message matches a listed entry when the fixed text between its format
// directives appears in the entry in order, the first part at the entry's
// start: the documents may show a placeholder as "…", as %s, or by an
// example value. The client's own messages are its manual page's and are
// not checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string SOURCE_DIR = BRINDLECASTER_SOURCE_DIR;
const std::string README = "README.md";
const std::string README_SECTION = "## Errors, logs and exit status";
const std::string MAN = "man/brindlecaster.8";
const std::string GATEWAY_MAN = "man/brindlecaster-http.8";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One format string of the code and where it is.
struct message {
  std::string file;  // relative to the source tree
  long line;
  std::string format;
  std::string where() const { return file + ":" + std::to_string(line); }
};

// The source with its comments blanked (line breaks kept), so that a call
// written in a comment is not taken for one.
std::string without_comments(const std::string& code) {
  std::string out = code;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const std::size_t end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  return out;
}

// The C string of the adjacent literals that begin at `at`, escapes
// undone, without the line feed that ends a line on standard error.
std::string literal_at(const std::string& code, std::size_t at) {
  std::string text;
  while (at < code.size() && code[at] == '"') {
    for (++at; at < code.size() && code[at] != '"'; ++at) {
      if (code[at] == '\\' && at + 1 < code.size()) {
        const char next = code[++at];
        text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      } else {
        text += code[at];
      }
    }
    ++at;
    while (at < code.size() &&
           std::isspace(static_cast<unsigned char>(code[at]))) {
      ++at;
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Which program's messages: the daemon's are those of src/ but the
// client's and the gateway's; the gateway's are its own and those of the
// parts of sys/ it links that write any.
enum class program { DAEMON, GATEWAY };

bool belongs_to(const std::string& relative, program whose) {
  if (relative.starts_with("src/client/")) return false;
  if (whose == program::DAEMON) return !relative.starts_with("src/gateway/");
  return relative.starts_with("src/gateway/") || relative == "src/sys/log.cc" ||
         relative == "src/sys/runtime.cc";
}

// Every call that writes a message: its format is the string literal that
// is its first argument or, after a priority, its second. A call whose
// format is a variable (a wrapper passing its own on) has none.
std::vector<message> messages_in_code(program whose) {
  static const std::regex call(
      R"(\b(log_\w+|fatal\w*|send_message)\s*\(|\bf?printf\s*\(\s*stderr\s*,)");
  std::vector<message> found;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(SOURCE_DIR + "/src")) {
    const std::string path = entry.path().string();
    const std::string relative = path.substr(SOURCE_DIR.size() + 1);
    if (!belongs_to(relative, whose)) continue;
    if (!path.ends_with(".cc") && !path.ends_with(".h")) continue;
    const std::string code = without_comments(read_text(path));
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call);
         it != std::sregex_iterator(); ++it) {
      const std::size_t open =
          static_cast<std::size_t>(it->position()) + it->length();
      // Up to the second argument: the first literal before a ';', ')' of
      // the call or a third argument.
      std::size_t at = open;
      int commas = 0;
      while (at < code.size() && code[at] != '"' && code[at] != ';' &&
             code[at] != ')' && code[at] != '{' && commas < 2) {
        if (code[at] == ',') ++commas;
        ++at;
      }
      if (at >= code.size() || code[at] != '"') continue;
      const long line =
          1 + std::count(code.begin(), code.begin() + it->position(), '\n');
      found.push_back({relative, line, literal_at(code, at)});
    }
  }
  std::sort(found.begin(), found.end(), [](const message& a, const message& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  return found;
}

// The fixed parts of a format, between its directives ("%%" is a "%").
std::vector<std::string> fixed_parts(const std::string& format) {
  static const std::regex directive(
      R"(%%|%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcspn])");
  std::vector<std::string> parts(1);
  std::size_t from = 0;
  for (auto it = std::sregex_iterator(format.begin(), format.end(), directive);
       it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    parts.back().append(format, from, at - from);
    if (it->str() == "%%") {
      parts.back().push_back('%');
    } else {
      parts.emplace_back();
    }
    from = at + static_cast<std::size_t>(it->length());
  }
  parts.back().append(format, from);
  return parts;
}

bool matches(const std::string& format, const std::string& entry) {
  const auto parts = fixed_parts(format);
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const std::size_t found = entry.find(parts[i], at);
    if (found == std::string::npos || (i == 0 && found != 0)) return false;
    at = found + parts[i].size();
  }
  return true;
}

// A listed message, as the reader sees it, and its line in the document.
struct entry {
  int line;
  std::string text;
};

// The first cell of each row of the README's error table(s), in the
// section on errors, without the code or quote marks around it.
std::vector<entry> readme_entries() {
  std::vector<entry> entries;
  const auto lines = lines_of(read_text(SOURCE_DIR + "/" + README));
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("## ")) inside = line == README_SECTION;
    if (!inside || !line.starts_with("| ")) continue;
    std::string cell = line.substr(2, line.find(" | ") - 2);
    if (cell == "message" || cell.starts_with("---")) continue;
    const std::size_t first = cell.find_first_not_of("`\" ");
    const std::size_t last = cell.find_last_not_of("`\" ");
    if (first == std::string::npos) continue;
    entries.push_back(
        {static_cast<int>(i + 1), cell.substr(first, last - first + 1)});
  }
  return entries;
}

// The roff text of a tag line as printed: macro name, quotes and font
// changes gone, the escapes of the page written as their characters.
std::string roff_text(std::string line) {
  if (line.starts_with(".")) {
    const std::size_t space = line.find(' ');
    line = space == std::string::npos ? "" : line.substr(space + 1);
    std::erase(line, '"');
  }
  static const std::pair<const char*, const char*> escapes[] = {
      {"\\(ga", "`"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"},
      {"\\fB", ""},   {"\\fI", ""},   {"\\fR", ""},    {"\\fP", ""},
      {"\\&", ""},    {"\\e", "\\"},
  };
  for (const auto& [from, to] : escapes) {
    for (std::size_t at; (at = line.find(from)) != std::string::npos;) {
      line.replace(at, std::char_traits<char>::length(from), to);
    }
  }
  return line;
}

// The tag of each .TP and .TQ entry of the page's DIAGNOSTICS.
std::vector<entry> man_entries(const std::string& page) {
  std::vector<entry> entries;
  const auto lines = lines_of(read_text(SOURCE_DIR + "/" + page));
  bool inside = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(".SH")) inside = lines[i] == ".SH DIAGNOSTICS";
    if (inside && (lines[i] == ".TP" || lines[i] == ".TQ")) {
      entries.push_back({static_cast<int>(i + 2), roff_text(lines[i + 1])});
    }
  }
  return entries;
}

// What is missing, in either direction, between the code and one document;
// empty when they agree.
std::string compare(const std::vector<message>& code,
                    const std::vector<entry>& listed, const std::string& where,
                    const std::string& how_to_add) {
  std::string missing;
  std::string unknown;
  for (const auto& m : code) {
    bool found = false;
    for (const auto& e : listed) found = found || matches(m.format, e.text);
    if (!found) missing += "    " + m.where() + ": \"" + m.format + "\"\n";
  }
  for (const auto& e : listed) {
    bool found = false;
    for (const auto& m : code) found = found || matches(m.format, e.text);
    if (!found)
      unknown += "    line " + std::to_string(e.line) + ": " + e.text + "\n";
  }
  std::string report;
  if (!missing.empty()) {
    report += "  in the code but not in " + where + " (" + how_to_add + "):\n" +
              missing;
  }
  if (!unknown.empty()) {
    report += "  in " + where +
              " but written nowhere in src/ (remove it, or "
              "match its text to the code's):\n" +
              unknown;
  }
  return report;
}

TEST(Docs, EveryDaemonMessageIsListedAndEveryListedOneExists) {
  const auto code = messages_in_code(program::DAEMON);
  ASSERT_FALSE(code.empty())
      << "no message found under " << SOURCE_DIR << "/src";
  const auto readme = readme_entries();
  const auto man = man_entries(MAN);
  ASSERT_FALSE(readme.empty()) << "no table under '" << README_SECTION << "'";
  ASSERT_FALSE(man.empty()) << "no .TP entry under .SH DIAGNOSTICS in " << MAN;
  const std::string report =
      compare(
          code, readme, README + "'s table under '" + README_SECTION + "'",
          "add a row: | `text, … for each directive` | where | what to do |") +
      compare(code, man, MAN + " under .SH DIAGNOSTICS",
              "add a .TP entry: .B \"text with its %s\" and what it means");
  EXPECT_EQ(report, "")
      << "The daemon's messages and their documents disagree:\n"
      << report;
  // The listing, for the record: each message and the entries it matched.
  for (const auto& m : code) {
    int in_readme = 0;
    int in_man = 0;
    for (const auto& e : readme) in_readme += matches(m.format, e.text) ? 1 : 0;
    for (const auto& e : man) in_man += matches(m.format, e.text) ? 1 : 0;
    std::printf("%-28s README %d  man %d  \"%s\"\n", m.where().c_str(),
                in_readme, in_man, m.format.c_str());
  }
}

TEST(Docs, EveryGatewayMessageIsListedAndEveryListedOneExists) {
  const auto code = messages_in_code(program::GATEWAY);
  ASSERT_FALSE(code.empty())
      << "no message found under " << SOURCE_DIR << "/src/gateway";
  const auto man = man_entries(GATEWAY_MAN);
  ASSERT_FALSE(man.empty())
      << "no .TP entry under .SH DIAGNOSTICS in " << GATEWAY_MAN;
  const std::string report =
      compare(code, man, GATEWAY_MAN + " under .SH DIAGNOSTICS",
              "add a .TP entry: .B \"text with its %s\" and what it means");
  EXPECT_EQ(report, "")
      << "The gateway's messages and its manual page disagree:\n"
      << report;
}

// The matching rule itself, on formats whose documents show their
// placeholders in each of the ways the pages do.
TEST(Docs, MessageMatchesItsListingsOnly) {
  struct case_ {
    const char* format;
    const char* entry;
    bool match;
  };
  const case_ cases[] = {
      {"accept4: %s (repeated %lu times)", "accept4: … (repeated N times)",
       true},
      {"accept4: %s (repeated %lu times)", "accept4: %s (warning)", false},
      {"socket: %s", "Unable to bind socket: …", false},
      {"socket: %s", "socket: …", true},
      {"Unable to bind socket: the path `%s' already exists",
       "Unable to bind socket: the path `/var/run/brindlecaster.sock' already "
       "exists",
       true},
      {"%lu messages were dropped", "N messages were dropped", true},
      {"100%% done after %d", "100% done after 3", true},
      {"100%% done after %d", "100% gone after 3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.format, c.entry), c.match)
        << c.format << " / " << c.entry;
  }
}

}  // namespace
