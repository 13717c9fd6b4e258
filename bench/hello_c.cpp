// The reference of the start-up benchmark: the smallest program a C++
// compiler links dynamically, which maps libc only (no libstdc++ to load and
// initialise, unlike bench/hello.cpp).
#include <cstdio>

int main() { std::puts(""); }
