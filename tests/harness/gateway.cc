// The sources folder of the sandbox, and HTTP spoken to the gateway.
#include "harness/gateway.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/sandbox.h"
#include "internal.h"

namespace harness {

namespace {

using internal::errno_text;

// These two record which mounts exist, so that release_sources() undoes just those and
// prepare_sources() does its work once.
bool sources_ready = false;
bool etc_layered = false;

bool is_directory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// A writable layer over /etc on the test's tmpfs, so that the folder can
// be made without touching the machine's /etc.
bool layer_etc(std::string* error) {
  const std::string base = scratch_path("etc-layer");
  const std::string upper = base + "/upper";
  const std::string work = base + "/work";
  // An overlay needs its upper and work directories on the same file system, so both lie under one
  // base. Directories left from an earlier test are accepted.
  for (const std::string& dir : {base, upper, work}) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errno_text("mkdir " + dir);
      return false;
    }
  }
  const std::string options =
      "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    *error = errno_text("mount an overlay on /etc");
    return false;
  }
  // Noted right after the mount, before the steps that can still fail, so that release_sources()
  // removes the overlay in that case as well.
  etc_layered = true;
  if ((mkdir("/etc/brindlecaster", 0755) != 0 && errno != EEXIST) ||
      (mkdir(SOURCES_DIR, 0755) != 0 && errno != EEXIST)) {
    *error = errno_text(std::string("mkdir ") + SOURCES_DIR);
    return false;
  }
  return true;
}

}  // namespace

bool prepare_sources(std::string* error) {
  if (sources_ready) return true;
  // The overlay is needed only when the folder is missing, as a mount needs an existing directory.
  if (!is_directory(SOURCES_DIR) && !layer_etc(error)) return false;
  // The fresh tmpfs hides whatever the folder held and starts empty. Unmounting it drops all the
  // sources of a test at once.
  if (mount("tmpfs", SOURCES_DIR, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") !=
      0) {
    *error = errno_text(std::string("mount tmpfs on ") + SOURCES_DIR);
    return false;
  }
  sources_ready = true;
  return true;
}

void release_sources() {
  // The tmpfs lies inside the overlay, so it goes first. Detaching works even while a process
  // still uses the folder.
  if (sources_ready) (void)umount2(SOURCES_DIR, MNT_DETACH);
  if (etc_layered) (void)umount2("/etc", MNT_DETACH);
  sources_ready = false;
  etc_layered = false;
}

// Writes a shell script into the sources folder, which is prepared on first use. The first line
// with the interpreter is added here, so `script` holds the commands only.
void add_source(std::string_view name, std::string_view script, mode_t mode) {
  std::string error;
  if (!prepare_sources(&error)) {
    ADD_FAILURE() << "no sources folder: " << error;
    return;
  }
  const std::string path = std::string(SOURCES_DIR) + "/" + std::string(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << script;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  // Set explicitly because the umask would take bits away from a mode given at creation. The block
  // above has closed the file by now, so its content is written.
  if (chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << errno_text("chmod " + path);
  }
}

client http_send(std::string_view bytes) {
  client browser = client::connect_to(GATEWAY_SOCKET_PATH);
  if (browser.connected()) browser.send(bytes);
  return browser;
}

client http_get(std::string_view target, std::string_view method) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return http_send(request);
}

// Returns the value of the first field with this name, upper and lower case being equal. A missing
// field gives "-", which tells it from a field that is present but empty.
std::string http_response::field(std::string_view name) const {
  for (const std::string& line : fields()) {
    std::size_t colon = line.find(':');
    // Compares lengths first: "Host: a" has its colon at 4, so only names of 4 characters go on. A
    // line without a colon drops out here too.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    std::size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "-";
}

std::vector<std::string> http_response::fields() const {
  std::vector<std::string> lines;
  // Starts at the end of the status line, which is thereby left out.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    // Two line ends in a row mark the end of the head. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the
    // line ends are at 15, 21 and 23; "A: b" is taken, and 23 being 21 + 2 stops the loop.
    if (next == std::string::npos || next == at + 2) break;
    lines.push_back(head.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

namespace {

http_response split(const std::string& bytes) {
  http_response reply;
  std::size_t end = bytes.find("\r\n\r\n");
  // Without an empty line there is no complete head. Everything goes into the body, where a
  // failing test can show it.
  if (end == std::string::npos) {
    reply.body = bytes;
    return reply;
  }
  // The 4 bytes of the empty line stay with the head, because fields() finds its end by them.
  reply.head = bytes.substr(0, end + 4);
  reply.body = bytes.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so the three digits stand at 9 to 11: "HTTP/1.1 404 Not
  // Found" gives 404.
  if (reply.head.starts_with("HTTP/1.1 ") && reply.head.size() > 12) {
    reply.status = std::atoi(reply.head.substr(9, 3).c_str());
  }
  return reply;
}

}  // namespace

// Reads no further than the empty line, so the body of the result is empty. Body bytes that have
// already arrived stay in the client for its next read.
http_response read_head(client& browser, deadline limit) {
  return split(browser.read_until("\r\n\r\n", limit));
}

// Needs the gateway to close the connection, as the end of the body is taken from that and not
// from a length field.
http_response read_response(client& browser, deadline limit) {
  return split(browser.read_to_eof(limit));
}

}  // namespace harness
