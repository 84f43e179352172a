// A room's header of the fixture.
#ifndef QV_TESTS_GROUND_FLOOR_CODEC_H
#define QV_TESTS_GROUND_FLOOR_CODEC_H

#include "Shared.h"

int CodecScratch();

#endif  // QV_TESTS_GROUND_FLOOR_CODEC_H
