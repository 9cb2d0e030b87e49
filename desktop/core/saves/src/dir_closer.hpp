#pragma once
// Closes a folder listing held by std::unique_ptr<DIR, DirCloser>.

#include <dirent.h>

namespace tarvel::saves {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace tarvel::saves
