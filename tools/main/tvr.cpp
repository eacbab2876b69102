// The host executable of the maintenance tools.
#include "tvr/cmd.h"

int main(int argc, char** argv) {
  // A file-size limit makes writes fail (reported, exit 2) rather than end
  // the process part way through a file.
  tvr::tools::Cmd::IgnoreFileSizeSignal();
  return tvr::tools::Cmd::run(argc, const_cast<const char**>(argv));
}
