#include "Partition.h"

#include <algorithm>

namespace qvhost::validate {

BlockCall RandomBlock(Random& rng, int64_t left, const BlockLimits& limits) {
    // Two draws, size first: every report for a seed depends on this order.
    const int32_t frames = static_cast<int32_t>(
        std::min<int64_t>(rng.Int(limits.min_frames, limits.max_frames), left));
    const int32_t offset = static_cast<int32_t>(rng.Int(0, limits.capacity - frames));
    return {frames, offset};
}

std::vector<BlockCall> RandomPartition(Random& rng, int64_t frames, const BlockLimits& limits) {
    std::vector<BlockCall> calls;
    for (int64_t done = 0; done < frames;) {
        calls.push_back(RandomBlock(rng, frames - done, limits));
        done += calls.back().frames;
    }
    return calls;
}

}  // namespace qvhost::validate
