// Loaded into a program under test (LD_PRELOAD): every host name resolves to 127.0.0.1, and a
// name listed in OV_LOOPBACK_PORTS ("host=port,...") to that port, so a program that goes to
// a real site's address directly reaches a stand-in on loopback and nothing else.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string port_for(const char* host, const char* service) {
  const char* table = std::getenv("OV_LOOPBACK_PORTS");
  if (table && host) {
    std::string entries(table);
    std::size_t start = 0;
    while (start <= entries.size()) {
      std::size_t end = entries.find(',', start);
      std::string entry = entries.substr(start, end - start);
      std::size_t equals = entry.find('=');
      if (equals != std::string::npos && entry.compare(0, equals, host) == 0 &&
          equals == std::strlen(host)) {
        return entry.substr(equals + 1);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return service ? service : "0";
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!node) return real(node, service, hints, res);
  std::string port = port_for(node, service);
  struct addrinfo loopback {};
  if (hints) loopback = *hints;
  loopback.ai_family = AF_INET;
  loopback.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return real("127.0.0.1", port.c_str(), &loopback, res);
}
