// The "configure" maintenance command: reads and writes the property table
// of an existing graph store (tvr/store/property.h). It never creates a
// store: a path that holds none is refused with exit status 1.
//
// Exit status: 0 done; 1 usage, argument or open error; 2 --set refused,
// --test value differs, --reset of a missing row; 3 --get or --test of a
// missing row.
#pragma once

namespace tvr::tools {

int ConfigureMain(int argc, const char** argv);

}  // namespace tvr::tools
