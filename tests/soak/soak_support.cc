// Reading /proc for the soak and fault tests.
#include "soak_support.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness/process.h"

namespace soak {

namespace {

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses, with the name.
std::optional<std::vector<std::string>> stat_fields(pid_t pid,
                                                    std::string* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  auto fields = stat_fields(pid, nullptr);
  // After the name: state(0) ppid(1) pgrp(2) ... utime(11) stime(12).
  if (!fields || fields->size() < 13) return std::nullopt;
  return std::strtoull((*fields)[11].c_str(), nullptr, 10) +
         std::strtoull((*fields)[12].c_str(), nullptr, 10);
}

std::optional<std::uint64_t> resident_kib(pid_t pid) {
  auto text = harness::status_field(pid, "VmRSS");
  if (!text) return std::nullopt;
  return std::strtoull(text->c_str(), nullptr, 10);
}

std::vector<group_member> process_group(pid_t pgid) {
  std::vector<group_member> members;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return members;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::string name;
    auto fields = stat_fields(static_cast<pid_t>(pid), &name);
    if (!fields || fields->size() < 3) continue;
    if (std::atol((*fields)[2].c_str()) != pgid) continue;
    members.push_back({static_cast<pid_t>(pid),
                       static_cast<pid_t>(std::atol((*fields)[1].c_str())),
                       (*fields)[0][0], name});
  }
  closedir(dir);
  return members;
}

std::vector<group_member> leftovers(pid_t leader) {
  std::vector<group_member> left;
  for (const auto& member : process_group(leader)) {
    if (member.pid == leader) continue;
    bool zombie = member.state == 'Z' || member.state == 'X';
    // A zombie whose parent is not the daemon is an orphan that came to
    // the test (a child subreaper) and waits to be reaped there.
    if (!zombie || member.parent == leader) left.push_back(member);
  }
  return left;
}

std::string describe(const std::vector<group_member>& members) {
  std::string text;
  for (const auto& member : members) {
    if (!text.empty()) text += ", ";
    text += std::to_string(member.pid) + " " + member.name + " " +
            member.state + " (parent " + std::to_string(member.parent) + ")";
  }
  return text.empty() ? "none" : text;
}

}  // namespace soak
