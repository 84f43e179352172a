// Random block partitions: how a check splits a stream into process calls of random sizes at
// random buffer offsets, as a host may.
#ifndef QV_VALIDATE_PARTITION_H
#define QV_VALIDATE_PARTITION_H

#include <stdint.h>

#include <vector>

#include "Random.h"

namespace qvhost::validate {

/// One process call of a partition.
struct BlockCall {
    int32_t frames;
    int32_t offset;  ///< buffer_offset
};

/// The sizes a partition draws from and the buffers its calls must fit.
struct BlockLimits {
    int32_t min_frames;
    int32_t max_frames;
    int32_t capacity;  ///< offset + frames never exceeds it
};

/// The next call of a partition with `left` samples to go: its size drawn over
/// [min_frames, max_frames] and cut to `left`, then its offset drawn so that it fits. A check
/// that draws other things between calls (events, choice changes) takes its calls one by one
/// from here.
BlockCall RandomBlock(Random& rng, int64_t left, const BlockLimits& limits);

/// A whole partition of `frames` samples: RandomBlock until they are covered.
std::vector<BlockCall> RandomPartition(Random& rng, int64_t frames, const BlockLimits& limits);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_PARTITION_H
