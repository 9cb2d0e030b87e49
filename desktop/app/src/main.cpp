// The launcher's entry: everything happens in run().

#include <string>
#include <vector>

#include "tarvel/app/launcher.hpp"

int main(int argc, char** argv) {
  return tarvel::app::run(std::vector<std::string>(argv, argv + argc));
}
