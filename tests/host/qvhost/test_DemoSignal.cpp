// The tool's built-in demo signal (DemoSignal): the same samples in any chunking, at any rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DemoSignal.h"

namespace qvhost {
namespace {

TEST(QvhostDemoSignal, SameSignalInAnyChunkingAndAtAnyRate) {
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0}) {
        DemoSignal whole(rate);
        EXPECT_EQ(whole.Frames(), static_cast<int64_t>(4.0 * rate));
        // The 100 extra samples ask for more than the signal holds, 32100 against 32000 at 8000
        // Hz, to reach the silence checked at the end.
        std::vector<float> a(static_cast<size_t>(whole.Frames()) + 100);
        whole.Generate(a.data(), static_cast<int32_t>(a.size()));

        DemoSignal pieces(rate);
        std::vector<float> b(a.size());
        size_t at = 0;
        // Piece sizes run 1, 4, 13, 40, 121, 364, 72 and so on; the remainder plus one keeps n
        // between 1 and 1021, so the loop always advances, and the min below trims the last piece
        // to the buffer.
        for (int32_t n = 1; at < b.size(); n = n * 3 % 1021 + 1) {
            const int32_t count = static_cast<int32_t>(std::min<size_t>(n, b.size() - at));
            pieces.Generate(b.data() + at, count);
            at += count;
        }
        EXPECT_EQ(a, b) << rate;

        float peak = 0.0f;
        for (float v : a) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.5f) << rate;
        EXPECT_LT(peak, 1.0f) << rate;
        for (size_t n = static_cast<size_t>(whole.Frames()); n < a.size(); ++n) {
            ASSERT_EQ(a[n], 0.0f) << "after the end at " << n;
        }
    }
}

}  // namespace
}  // namespace qvhost
