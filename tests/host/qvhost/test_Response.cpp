// The tool's magnitude response (Response) of impulse responses whose answer is known.
#include <gtest/gtest.h>

#include <vector>

#include "Response.h"

namespace qvhost {
namespace {

TEST(QvhostResponse, MagnitudeOfKnownImpulseResponses) {
    const double rate = 48000.0;
    const std::vector<double> f = LogFrequencies(10.0, 24000.0, 50);
    ASSERT_EQ(f.size(), 50u);
    EXPECT_NEAR(f.front(), 10.0, 1e-9);
    EXPECT_NEAR(f.back(), 24000.0, 1e-6);

    // A pure delay is flat at 0 dB; half its level is -6 dB.
    std::vector<float> delay(480, 0.0f);
    delay[100] = 0.5f;
    for (double db : MagnitudeDb(delay, rate, f)) EXPECT_NEAR(db, -6.0206, 1e-6);

    // Two equal taps D samples apart: +6 dB at multiples of rate / D, a notch half way.
    const int d = 48;
    std::vector<float> comb(480, 0.0f);
    comb[10] = 1.0f;
    comb[10 + d] = 1.0f;
    const std::vector<double> peaks = MagnitudeDb(comb, rate, {rate / d, 2 * rate / d});
    EXPECT_NEAR(peaks[0], 6.0206, 1e-6);
    EXPECT_NEAR(peaks[1], 6.0206, 1e-6);
    const std::vector<double> notch = MagnitudeDb(comb, rate, {rate / (2 * d)});
    EXPECT_LT(notch[0], -100.0);
}

}  // namespace
}  // namespace qvhost
