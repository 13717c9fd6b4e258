// Stands in for an installed build that crashes at start: every run appends
// one line "<pid> <args...>\n" to the file named by $BROKEN_BUILD_LOG and
// exits 1 at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* path = std::getenv("BROKEN_BUILD_LOG")) {
    std::string line = std::to_string(static_cast<long>(::getpid()));
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    if (std::FILE* f = std::fopen(path, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  return 1;
}
