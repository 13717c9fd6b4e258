// The floor under `kiv send` to a listening perch: a process that does only
// the network part of a delivery. It opens one loopback TCP connection, writes
// the frame `kiv send <id> bench` writes for an empty body, and waits for
// the listener to close the connection (as a sender does to learn its frame
// was taken). No registry read, no argument parsing beyond the address.
//
//   tcp_floor 127.0.0.1:PORT     one delivery; exit 0 when the frame was taken
//   tcp_floor --lookup ID        prints the registered address of perch ID
//                                (from NUQ_HOME's registry), exit 1 when none
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"

namespace {

int lookup(const char* id) {
  auto address = common::registry::lookup_address(id, common::kivery::kivery_dir());
  if (!address) return 1;
  std::printf("%s\n", address->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--lookup") == 0) return lookup(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tcp_floor 127.0.0.1:PORT | tcp_floor --lookup ID\n");
    return 2;
  }
  const std::string address = argv[1];
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 2;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 2;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;

  const std::string payload = "__REPLY_TO__:bench\n\n";
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += payload;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return 1;
  }
  // The listener closes once it has read the frame.
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return 0;
}
