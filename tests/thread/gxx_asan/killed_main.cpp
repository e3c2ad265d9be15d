// Built with g++'s AddressSanitizer over the library built without it (a
// program checked with the sanitizer links the library as it is installed):
// killed and cancelled workers, whose unwinding leaves the sanitizer's marks
// on their stacks, end without a report.
#include <stdio.h>

#include "thread/marked_worker.h"

int main() {
  const int failed = kelu_test::KillAndCancelMarkedWorkers(20);
  if (failed == 0) printf("every worker ended\n");
  return failed;
}
