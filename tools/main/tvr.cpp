// The host executable of the maintenance tools.
#include "tvr/cmd.h"

int main(int argc, char** argv) {
  return tvr::tools::Cmd::run(argc, const_cast<const char**>(argv));
}
