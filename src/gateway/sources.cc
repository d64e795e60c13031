// Source names, the ownership and mode checks of the folder and its files,
// and the command text sent to the daemon.
#include "gateway/sources.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>

#include "sys/log.h"

namespace {

bool is_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

bool is_name_start(char c) {
  return is_name_byte(c) && c != '.' && c != '_' && c != '-';
}

// Whether anyone but root may write what `status` describes: it belongs to
// another user, or its group or others have write permission (a group's
// members need not be root, even in group root).
bool writable_by_others(const struct stat& status) {
  return status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void log_unsafe(std::string_view name, const char* path,
                const struct stat& status) {
  log_message(LOG_WARNING,
              "refused source %.*s: %s is writable by users other than root "
              "(owner uid %u, mode %04o)",
              static_cast<int>(name.size()), name.data(), path,
              static_cast<unsigned>(status.st_uid),
              static_cast<unsigned>(status.st_mode & 07777));
}

}  // namespace

bool source_name(std::string_view target, std::string_view* name) {
  if (target.empty() || target[0] != '/') return false;
  std::string_view path = target.substr(1, target.find('?') - 1);
  if (path.empty() || path.size() > SOURCE_NAME_MAX) return false;
  if (!is_name_start(path[0])) return false;
  for (char c : path) {
    if (!is_name_byte(c)) return false;
  }
  if (path.find("..") != std::string_view::npos) return false;
  *name = path;
  return true;
}

source_verdict check_source(std::string_view name) {
  struct stat status;
  if (stat(SOURCES_DIR, &status) != 0 || !S_ISDIR(status.st_mode)) {
    return SOURCE_MISSING;
  }
  if (writable_by_others(status)) {
    log_unsafe(name, SOURCES_DIR, status);
    return SOURCE_UNSAFE;
  }
  char path[sizeof SOURCES_DIR + SOURCE_NAME_MAX + 1];
  std::snprintf(path, sizeof path, "%s/%.*s", SOURCES_DIR,
                static_cast<int>(name.size()), name.data());
  if (lstat(path, &status) != 0) return SOURCE_MISSING;
  if (S_ISLNK(status.st_mode)) {
    log_message(LOG_WARNING,
                "not serving source %.*s: %s is a symbolic link; sources "
                "are regular files",
                static_cast<int>(name.size()), name.data(), path);
    return SOURCE_MISSING;
  }
  if (!S_ISREG(status.st_mode) ||
      (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return SOURCE_MISSING;
  }
  if (writable_by_others(status)) {
    log_unsafe(name, path, status);
    return SOURCE_UNSAFE;
  }
  return SOURCE_READY;
}

std::size_t source_command(std::string_view name, char* out, std::size_t size) {
  int n = std::snprintf(out, size, "exec '%s/%.*s'", SOURCES_DIR,
                        static_cast<int>(name.size()), name.data());
  if (n < 0 || static_cast<std::size_t>(n) >= size) return 0;
  return static_cast<std::size_t>(n);
}
