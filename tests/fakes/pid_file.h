// Shared by the stand-in programs: announce our pid to the test that started
// us, through a file that appears whole (written aside, then renamed).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

inline bool write_pid_file(const std::string& path) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%d", static_cast<int>(::getpid()));
  if (std::fclose(f) != 0) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}
