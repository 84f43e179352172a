// Recognises noise output in a module's output from the signal alone: the hiss a module puts
// out in place of its effect (typically when it could not allocate its buffers). Nothing here
// knows any module's noise generator; the test is what white noise is and a delay's output
// is not (see NoiseDetector.cpp for the reasons of each statistic).
#ifndef QV_QVHOST_NOISEDETECTOR_H
#define QV_QVHOST_NOISEDETECTOR_H

#include <stdint.h>

#include <memory>
#include <vector>

namespace qvhost {

/// Fed the output (and, where there is one, the input) of one instance block by block, it
/// judges a sliding window of the output: noise output is loud enough, white (no correlation
/// between neighbouring samples), dense (no clicks or sparse echoes), and has no relation to
/// the output's own past or to the input of the last second or so (a delay's output is made
/// of its input, delayed, and repeats itself through feedback; a hiss is neither).
class NoiseDetector {
public:
    /// Samples judged at a time.
    static constexpr int32_t kWindow = 512;

    /// `rate` sets how far back the relation to the past is sought (a little over a second).
    explicit NoiseDetector(double rate = 48000.0);
    ~NoiseDetector();
    NoiseDetector(NoiseDetector&&) noexcept;
    NoiseDetector& operator=(NoiseDetector&&) noexcept;

    /// `count` samples of output from frame `first_frame` on, with the input of the same
    /// frames (nullptr: the module has no input, or it is silent).
    void Feed(const float* output, const float* input, int32_t count, int64_t first_frame);
    void Feed(const float* output, int32_t count, int64_t first_frame) {
        Feed(output, nullptr, count, first_frame);
    }
    bool Detected() const { return detected_; }
    /// Frame at which the detected noise began (estimated: where the output entered the
    /// noise's range and stayed in it).
    int64_t Start() const { return start_; }

private:
    struct Scratch;
    static constexpr int kOutput = 0;
    static constexpr int kInput = 1;
    /// The newest kWindow samples of output, less their mean, and what is known of them.
    struct Window {
        double centred[kWindow];
        double energy;
        double low;
        double high;
    };
    void Judge();
    bool LooksWhite(Window* w) const;
    static bool Related(const Window& w, double product, double total, double squares);
    bool RelatedAt(const Window& w, int series, int64_t lag) const;
    bool SearchRelation(const Window& w);
    int64_t FindStart(const Window& w) const;
    /// A sample of the output or the input, `age` samples before the newest.
    float At(int series, int64_t age) const;

    int32_t history_ = 0;        ///< samples of the past searched for a relation (power of 2)
    std::vector<float> output_;  ///< ring of the last history_ output samples
    std::vector<float> input_;   ///< ring of the last history_ input samples
    int64_t fed_ = 0;            ///< samples fed so far
    int64_t last_frame_ = 0;     ///< frame of the newest sample
    int64_t finite_from_ = 0;    ///< samples fed when the output was last not a number
    int64_t next_judgement_ = 0;
    int64_t backoff_ = 0;
    bool has_input_ = false;
    int related_series_ = -1;  ///< where the last relation was found
    int64_t related_lag_ = 0;
    bool detected_ = false;
    int64_t start_ = 0;
    std::unique_ptr<Scratch> scratch_;  ///< made on the first search for a relation
};

}  // namespace qvhost

#endif  // QV_QVHOST_NOISEDETECTOR_H
