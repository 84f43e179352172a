// The built-in test signal, so that a module can be heard without an input file: clicks (whose
// echoes show the taps one by one), plucked strings at a few pitches and a noise burst.
#ifndef QV_QVHOST_DEMOSIGNAL_H
#define QV_QVHOST_DEMOSIGNAL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "Lcg.h"

namespace qvhost {

/// A mono signal of kSeconds, the same at every call for a given rate. Generated block by
/// block, so its memory does not grow with the rate.
class DemoSignal {
public:
    static constexpr double kSeconds = 4.0;
    static constexpr double kDefaultRate = 48000.0;

    explicit DemoSignal(double rate);
    int64_t Frames() const { return frames_; }
    /// The next `count` samples; zeros after the end.
    void Generate(float* out, int32_t count);

private:
    struct Pluck {
        int64_t start = 0;
        int64_t stop = 0;
        std::vector<float> line;  ///< one period of the string
        size_t pos = 0;
        float loss = 1.0f;  ///< per trip around the string
    };
    double rate_;
    int64_t frames_;
    int64_t position_ = 0;
    std::vector<int64_t> clicks_;
    std::vector<Pluck> plucks_;
    int64_t burst_start_ = 0;
    int64_t burst_length_ = 0;
    Lcg burst_noise_{0x2545F491u};
};

}  // namespace qvhost

#endif  // QV_QVHOST_DEMOSIGNAL_H
