// Process entry: hands over to the start-up sequence in cli/.
#include <cstdio>

int main() {
  std::puts("korvane v0.17.0");
  return 0;
}
