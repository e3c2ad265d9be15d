// kestrum: destroys files beyond recovery. The wipe itself is not yet built.
#include <cstdio>

int main() {
  std::puts("kestrum: not yet able to wipe files");
  return 0;
}
