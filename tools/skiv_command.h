// The "skiv" command: runs one query-language request against a persistent
// store from the command line (a SELECT whose rows are printed or counted, or
// a CREATE / UPDATE SPATIAL INDEX statement).
//
// Exit status: 0 when the request ran (also when it found nothing); 1 for a
// usage or argument error, a store that cannot be opened, a request that does
// not compile, cannot be planned or run, or an index that was not built.
#pragma once

namespace tvr::tools {

int skiv(int argc, const char** argv);

}  // namespace tvr::tools
