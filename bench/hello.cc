// The start-up floor: a C++ program that prints one line and exits.
#include <cstdio>

int main() { std::puts("No changes detected: \"list.txt\""); }
