// The program: parse the options, pick the mode, and end with the right exit status.
#include <cstdio>

int main() {
  std::fputs("larkspur-client: work in progress\n", stderr);
  return 0;
}
