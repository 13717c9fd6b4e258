// Baseline for the start-up benchmark: the smallest C++ program that prints
// a line, built with the same compiler flags as kiv.
#include <iostream>

int main() {
  std::cout << "hello 1.10.20\n";
  return 0;
}
