// The tool's own small noise generator: a 32-bit linear congruential generator, so that every
// signal the tool makes up is the same on every platform and standard library.
#ifndef QV_QVHOST_LCG_H
#define QV_QVHOST_LCG_H

#include <stdint.h>

namespace qvhost {

class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}

    /// The next state: all 32 bits.
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    /// The next state read as a signed fraction, over [-1, 1).
    float NextBipolar() {
        return static_cast<float>(static_cast<int32_t>(Next())) * (1.0f / 2147483648.0f);
    }
    /// The top 24 bits of the next state as a fraction over [-1, 1), exact in float.
    float NextBipolar24() { return static_cast<float>(Next() >> 8) / 8388608.0f - 1.0f; }

private:
    uint32_t state_;
};

}  // namespace qvhost

#endif  // QV_QVHOST_LCG_H
