// A launcher's AppImage swap cut short: given the running image and the downloaded installer, it swaps
// them as the update's install does, with a file-size limit of half the installer, so that the system
// kills it (SIGXFSZ) in the middle of the copy beside the image.

#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/update/install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  tarvel::update::DownloadedUpdate downloaded;
  downloaded.signed_update.version = "1.2.0";
  downloaded.signed_update.size = bytes.str().size();
  downloaded.signed_update.sha256 = tarvel::contracts::encoding::sha256_hex(bytes.str());
  downloaded.path = argv[2];
  const rlim_t half = downloaded.signed_update.size / 2;
  const rlimit limit{half, half};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  auto plan = tarvel::update::prepare(downloaded, tarvel::update::InstallMethod::appimage(argv[1]),
                                      tarvel::update::own_process());
  std::cerr << "the swap was not cut short: " << (plan ? "done" : plan.error().message()) << '\n';
  return 1;
}
