// A command for the daemon to run that reports how it was started: the
// descriptors it holds and its blocked and ignored signal sets, one line
// each, as "fds: 0 1 2", "SigBlk: <hex>", "SigIgn: <hex>".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the numbers in /proc/self/fd except the descriptor that reads the
// directory itself.
void print_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    std::printf("fds: unreadable\n");
    return;
  }
  std::string line = "fds:";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    line += ' ';
    line += entry->d_name;
  }
  closedir(dir);
  std::printf("%s\n", line.c_str());
}

void print_signal_sets() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "SigBlk:", 7) == 0 ||
        std::strncmp(line, "SigIgn:", 7) == 0) {
      std::fputs(line, stdout);
    }
  }
  std::fclose(status);
}

}  // namespace

int main() {
  print_fds();
  print_signal_sets();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
