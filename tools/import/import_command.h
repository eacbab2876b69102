// The "import" maintenance command.
#pragma once

namespace tvr::tools {

// tvr import store-path [options] ntriple-file...; the process exit code:
// 0, 1 for a usage or option error, 2 when an input or the store could not
// be opened, the input ended early or the graph refused triples, 12 after a
// check that found missing triples.
int import(int argc, const char** argv);

}  // namespace tvr::tools
