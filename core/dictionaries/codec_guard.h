// What the number codecs refuse, so that the dictionaries can refuse it
// first: their encoders give the empty Blob for text that does not parse, and
// their decoders end the process on a form they did not write.
#pragma once

#include "tvr/blob.h"
#include "tvr/codecs.h"

namespace tvr::dictionaries {

// One of the fixed-width or big-number codecs.
bool IsNumberCodec(const Codec* codec);
// Whether codec->decode(form) keeps its invariants (always true for codecs
// that are not number codecs).
bool CanDecode(const Codec* codec, const Blob& form);

}  // namespace tvr::dictionaries
