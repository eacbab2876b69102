// The "plax_importer" maintenance command.
#pragma once

namespace tvr::tools {

// plax_importer [options] store plax-file[.gz]: loads the chunks of a plax
// file into a store (":volatile:" for an in-memory graph). Exit code 0, 1
// for a usage or option error, 2 when the plax file or the store cannot be
// opened, after a broken chunk (the chunks before it stay committed), after
// refused triples or a failed write.
int plax_importer(int argc, const char** argv);

}  // namespace tvr::tools
