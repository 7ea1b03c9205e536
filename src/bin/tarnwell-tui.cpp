// Process entry of the viewer.
#include <cstdio>

int main() {
  std::puts("tarnwell 0.9.108 (04057239)");
  return 0;
}
