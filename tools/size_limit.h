// The companion programs' writes beyond the file size limit (ulimit -f):
// the signal that would end the program at such a write is ignored, so the
// write fails with EFBIG as it fails on a full disk, and the program says
// so and ends with its status for a file it can't write. Its whole files
// are saved through a temporary (sys/save_file.h), so none is left half
// written.
#ifndef BPNET_TOOLS_SIZE_LIMIT_H
#define BPNET_TOOLS_SIZE_LIMIT_H

#include <csignal>

namespace bpnet::tools {

inline void WritesFailAtSizeLimit() {
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace bpnet::tools

#endif  // BPNET_TOOLS_SIZE_LIMIT_H
