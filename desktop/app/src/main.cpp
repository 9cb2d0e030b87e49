// The launcher's entry: everything happens in run().

#include <malloc.h>

#include <string>
#include <vector>

#include "tarvel/app/launcher.hpp"

int main(int argc, char** argv) {
  // One allocator arena for every thread, set before any thread starts. A large library's answer is built
  // on whichever pool thread takes the command, and each thread's own arena kept the freed pages of the
  // answers it had made: the process grew by tens of MiB with each showing of the list, one copy per
  // thread. With one arena the next answer reuses what the last one freed, wherever it runs; a trim
  // after an answer missed the pages the account's workers freed later (the saved copy, the pictures).
  ::mallopt(M_ARENA_MAX, 1);
  return tarvel::app::run(std::vector<std::string>(argv, argv + argc));
}
