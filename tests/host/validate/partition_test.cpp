// Random block partitions: every call fits its buffer and the calls cover the stream exactly,
// and the numbers are drawn as the reports of a seed depend on, size first, then offset.
#include "Partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Random.h"

namespace qvhost::validate {
namespace {

struct PartitionCase {
    int64_t frames;
    BlockLimits limits;
};

// The limits the checks use, and the edges: blocks as large as the buffer (no offset to draw),
// a stream shorter than one block, blocks of exactly one sample.
const PartitionCase kCases[] = {
    {1 << 15, {1, 1024, 1024}}, {1 << 15, {1024, 2048, 4096}},
    {5000, {1, 16, 4096}},      {9000, {1, 4096, 4096}},
    {2048, {1, 256, 512}},      {100, {1, 512, 512}},
    {7, {1024, 2048, 4096}},    {300, {1, 1, 1}},
    {0, {1, 64, 64}},
};

TEST(ValidatePartition, CoversTheStreamWithCallsThatFitTheirBuffers) {
    for (const PartitionCase& c : kCases) {
        SCOPED_TRACE("frames " + std::to_string(c.frames) + ", blocks " +
                     std::to_string(c.limits.min_frames) + ".." +
                     std::to_string(c.limits.max_frames) + " in " +
                     std::to_string(c.limits.capacity));
        Random rng(7, "partition");
        const std::vector<BlockCall> calls = RandomPartition(rng, c.frames, c.limits);
        int64_t covered = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            const BlockCall& call = calls[i];
            // Only the last call is cut short, to what is left of the stream.
            EXPECT_LE(call.frames, c.limits.max_frames);
            if (i + 1 < calls.size()) {
                EXPECT_GE(call.frames, c.limits.min_frames);
            }
            EXPECT_GE(call.frames, 1);
            EXPECT_GE(call.offset, 0);
            EXPECT_LE(call.offset + call.frames, c.limits.capacity);
            covered += call.frames;
        }
        EXPECT_EQ(covered, c.frames);
    }
}

TEST(ValidatePartition, DrawsSizeThenOffsetForEachCall) {
    // A reference generator drawn by hand in the order every report of a seed was made with;
    // after the partition, both generators must also be at the same place.
    for (const PartitionCase& c : kCases) {
        SCOPED_TRACE("frames " + std::to_string(c.frames));
        Random rng(42, "partition");
        Random reference(42, "partition");
        const std::vector<BlockCall> calls = RandomPartition(rng, c.frames, c.limits);
        int64_t left = c.frames;
        for (const BlockCall& call : calls) {
            const int64_t size =
                std::min<int64_t>(reference.Int(c.limits.min_frames, c.limits.max_frames), left);
            EXPECT_EQ(call.frames, size);
            EXPECT_EQ(call.offset, reference.Int(0, c.limits.capacity - size));
            left -= size;
        }
        EXPECT_EQ(rng.Next(), reference.Next());
    }
}

TEST(ValidatePartition, APartitionIsItsCallsOneByOne) {
    // The checks that draw other numbers between calls take them from RandomBlock: with nothing
    // drawn in between, they get the same partition.
    for (const PartitionCase& c : kCases) {
        Random whole(3, "blocks");
        Random single(3, "blocks");
        const std::vector<BlockCall> calls = RandomPartition(whole, c.frames, c.limits);
        int64_t left = c.frames;
        for (const BlockCall& call : calls) {
            const BlockCall one = RandomBlock(single, left, c.limits);
            EXPECT_EQ(one.frames, call.frames);
            EXPECT_EQ(one.offset, call.offset);
            left -= one.frames;
        }
        EXPECT_EQ(left, 0);
    }
}

}  // namespace
}  // namespace qvhost::validate
