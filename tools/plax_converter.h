// The "plax_converter" maintenance command.
#pragma once

#include <string>

namespace tvr::tools {

// plax_converter plax-file ntriple-file[.gz]: appends the triples of the
// N-Triples file to the plax file as local chunks of 10,000 triples. Exit
// code 0, 1 for a usage or argument error, 2 when the input cannot be
// opened or ends early (a damaged stream) or the output cannot be written.
int plax_converter(int argc, const char** argv);

// The suffix by which both plax commands recognise compressed files.
bool HasGzSuffix(const std::string& name);

}  // namespace tvr::tools
