#pragma once
// The one rule for file locks the launcher takes with flock(2).

#include <cerrno>

namespace tarvel::folders {

/// The errors flock(2) gives on a file system that has no locks (some network file systems): whoever
/// locks goes on without the lock there, any other failure is one.
inline bool locks_unsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace tarvel::folders
