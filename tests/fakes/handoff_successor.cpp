// Stands in for a newer kiv build that a poll hands over to. It writes what
// it was started with, {"argv": [...], "env": {"NAME": "VALUE", ...}}, to the
// file named by $HANDOFF_RECORD, prints "successor <pid>" on standard output
// (the stream it inherited from the poll) and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    record["env"][std::string(*e, static_cast<std::size_t>(eq - *e))] = std::string(eq + 1);
  }
  if (const char* path = std::getenv("HANDOFF_RECORD")) {
    std::ofstream(path) << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::printf("successor %ld\n", static_cast<long>(::getpid()));
  return 0;
}
