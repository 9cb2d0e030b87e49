// The launcher's entry: everything happens in run().

#include <malloc.h>

#include <string>
#include <vector>

#include "tarvel/app/launcher.hpp"

int main(int argc, char** argv) {
  // One allocator arena for every thread, set before any thread starts. A large library's answer is
  // fetched, decoded, saved and written out on whichever pool threads take it, and each thread's own arena
  // kept the freed pages of what it had made: the process grew by tens of MiB with each showing of the
  // list, a copy per thread. With one arena the next answer reuses what the last one freed, wherever it
  // runs and whenever the freeing ends; a trim after each large answer had not stopped the growth.
  ::mallopt(M_ARENA_MAX, 1);
  return tarvel::app::run(std::vector<std::string>(argv, argv + argc));
}
