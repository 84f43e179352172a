// The planted fault: a ground-floor file that takes a helper from a room above it.
#include "Shared.h"

#include "Codec.h"

int SharedScratch() {
    return CodecScratch();
}
