/*
 * Fills a vector of the asked size from getrandom(2), calling again after an interruption or a
 * short read, and stops the program through fatal when the generator cannot be read.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fatal.h"

namespace ov {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  // A count of zero makes no call and returns an empty vector.
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("the random generator cannot be read: ") + std::strerror(errno));
    }
    // getrandom may give fewer bytes than asked, so the next call asks only for the rest.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace ov
