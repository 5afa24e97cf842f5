// Peak memory of a whole-file read as the file command does it: the read and the reply it
// becomes, compared with the file's size. Run from the build folder:
//
//     bench/read_memory [size in MiB, default 200]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "files/file_io.h"
#include "platform/page_call.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char path[] = "/tmp/ov-read-memory-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::vector<char> block(kMiB, 'x');
  for (std::size_t i = 0; i < mib; ++i) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  }
  close(fd);
  block = {};

  if (!reset_peak()) {
    fprintf(stderr, "cannot reset the peak resident size\n");
    return 1;
  }
  const long before = status_kib("VmRSS");
  ov::ReadOutcome outcome = ov::read_whole_file(path);
  ov::Reply reply = ov::Reply::raw(std::move(outcome.bytes));
  const long peak = status_kib("VmHWM");
  unlink(path);
  if (!outcome.error.empty() || reply.bytes.size() != mib * kMiB) {
    fprintf(stderr, "read failed: %s\n", outcome.error.c_str());
    return 1;
  }
  const double file_kib = static_cast<double>(mib * kMiB) / 1024;
  printf("file %zu MiB: peak %.2fx the file above the resident size before the read\n", mib,
         static_cast<double>(peak - before) / file_kib);
  return 0;
}
