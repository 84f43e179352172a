#include "NoiseDetector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace qvhost {
namespace {

// A window of output is judged every kHop samples. It is noise output when all of these hold;
// each is something white noise has and a delay's output of ordinary material has not, and
// none depends on how a particular module makes its noise:
// - Loud enough: a deviation of at least -60 dBFS (silence, a constant and a dying tail fail).
// - White: the correlation of the window with itself shifted by 1..kShortLags samples stays
//   near zero (for white noise it scatters by 1/sqrt(kWindow), about 0.044), i.e. a flat
//   spectrum. Tones, ramps, decays, damped or oversampled echoes are strongly correlated.
// - Dense: the kurtosis is that of a spread of values (1.8 uniform, 3 Gaussian), not of a few
//   clicks or sparse echoes among near-zero samples, which are "white" by correlation alone.
// - Unrelated to the past: no stretch of the output's own last second or so, and none of the
//   input's, correlates with the window. A delay's output is its input shifted and scaled (so
//   white noise put through it is found in the input at the tap's lag), and feedback repeats
//   the output itself; a hiss is neither. This is the one test that tells a delay of white
//   noise from noise output, so it looks over the longest delay such modules offer.
constexpr int32_t kWindow = NoiseDetector::kWindow;
constexpr int32_t kHop = 256;
constexpr int32_t kShortLags = 32;
constexpr double kMaxShortCorrelation = 0.25;  // about 6 times the scatter of white noise
constexpr double kMaxKurtosis = 5.0;
constexpr double kMinDeviation = 1e-3;
constexpr double kMaxRelation = 0.3;  // about 7 times the scatter of white noise
// Stretches of the past quieter than this (-100 dBFS) count as silence: they relate to nothing.
constexpr double kMinStretchEnergy = kWindow * 1e-10;
constexpr double kHistorySeconds = 1.1;
constexpr int32_t kMinHistory = 8 * kWindow;
constexpr int32_t kMaxHistory = 1 << 18;

}  // namespace

// FFTW's buffers and plans for correlating the window with a whole series: a real forward
// transform (used for both the window and the series, which share the buffers' alignment) and
// the real inverse. Plans are made once, with FFTW_ESTIMATE, so making them costs no
// measurement.
struct NoiseDetector::Scratch {
    explicit Scratch(size_t n)
        : n(n),
          bins(n / 2 + 1),
          series(fftw_alloc_real(n)),
          spectrum(fftw_alloc_complex(bins)),
          window(fftw_alloc_complex(bins)),
          forward(fftw_plan_dft_r2c_1d(static_cast<int>(n), series, spectrum, FFTW_ESTIMATE)),
          inverse(fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum, series, FFTW_ESTIMATE)),
          sum(n + 1),
          squares(n + 1) {}
    ~Scratch() {
        fftw_destroy_plan(inverse);
        fftw_destroy_plan(forward);
        fftw_free(window);
        fftw_free(spectrum);
        fftw_free(series);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    size_t n;
    size_t bins;
    double* series;          ///< a series in time, then the correlation
    fftw_complex* spectrum;  ///< the series' spectrum, then the correlation's
    fftw_complex* window;    ///< spectrum of the centred window
    fftw_plan forward;
    fftw_plan inverse;
    std::vector<double> sum;      ///< running sums of the series, for each stretch's mean
    std::vector<double> squares;  ///< and of its squares, for each stretch's energy
};

NoiseDetector::NoiseDetector(double rate) {
    const double wanted = rate > 0.0 ? rate * kHistorySeconds : 0.0;
    history_ = kMinHistory;
    while (history_ < kMaxHistory && history_ < wanted) history_ *= 2;
    output_.assign(static_cast<size_t>(history_), 0.0f);
    input_.assign(static_cast<size_t>(history_), 0.0f);
}

NoiseDetector::~NoiseDetector() = default;
NoiseDetector::NoiseDetector(NoiseDetector&&) noexcept = default;
NoiseDetector& NoiseDetector::operator=(NoiseDetector&&) noexcept = default;

void NoiseDetector::Feed(const float* output, const float* input, int32_t count,
                         int64_t first_frame) {
    const int64_t mask = history_ - 1;
    for (int32_t n = 0; n < count; ++n) {
        const size_t at = static_cast<size_t>(fed_ & mask);
        // A sample that is not a number is kept as silence (it would spoil every correlation),
        // and no window that holds an output one is judged.
        const float out = output[n];
        const float in = input != nullptr && std::isfinite(input[n]) ? input[n] : 0.0f;
        output_[at] = std::isfinite(out) ? out : 0.0f;
        input_[at] = in;
        if (in != 0.0f) has_input_ = true;
        ++fed_;
        if (!std::isfinite(out)) finite_from_ = fed_;
        last_frame_ = first_frame + n;
        if (!detected_ && fed_ >= kWindow && fed_ % kHop == 0 && fed_ >= next_judgement_) Judge();
    }
}

float NoiseDetector::At(int series, int64_t age) const {
    const std::vector<float>& ring = series == kOutput ? output_ : input_;
    return ring[static_cast<size_t>((fed_ - 1 - age) & (history_ - 1))];
}

void NoiseDetector::Judge() {
    Window window;
    if (!LooksWhite(&window)) {
        backoff_ = 0;
        return;
    }
    // Mostly a delay of noise stays one: the stretch found last time is tried first.
    if (related_series_ >= 0 && RelatedAt(window, related_series_, related_lag_)) {
        backoff_ = 0;
        return;
    }
    if (SearchRelation(window)) {
        // White, made of the past, but not where it was: a changing delay of noise. The search
        // is costly, so it is repeated less and less often (at least once a history).
        backoff_ = std::min<int64_t>(backoff_ == 0 ? kHop : 2 * backoff_, history_);
        next_judgement_ = fed_ + backoff_;
        return;
    }
    detected_ = true;
    start_ = FindStart(window);
}

bool NoiseDetector::LooksWhite(Window* w) const {
    if (fed_ - finite_from_ < kWindow) return false;
    double mean = 0.0;
    w->low = w->high = At(kOutput, 0);
    for (int32_t i = 0; i < kWindow; ++i) {
        const double v = At(kOutput, kWindow - 1 - i);
        w->centred[i] = v;
        mean += v;
        w->low = std::min(w->low, v);
        w->high = std::max(w->high, v);
    }
    mean /= kWindow;
    double fourth = 0.0;
    w->energy = 0.0;
    for (double& v : w->centred) {
        v -= mean;
        w->energy += v * v;
        fourth += v * v * v * v;
    }
    const double variance = w->energy / kWindow;
    if (std::sqrt(variance) < kMinDeviation) return false;
    if (fourth / kWindow > kMaxKurtosis * variance * variance) return false;
    for (int32_t lag = 1; lag <= kShortLags; ++lag) {
        double sum = 0.0;
        for (int32_t i = 0; i + lag < kWindow; ++i) sum += w->centred[i] * w->centred[i + lag];
        if (std::fabs(sum) > kMaxShortCorrelation * w->energy) return false;
    }
    return true;
}

bool NoiseDetector::Related(const Window& w, double product, double total, double squares) {
    const double energy = squares - total * total / kWindow;
    return energy >= kMinStretchEnergy &&
           product * product > kMaxRelation * kMaxRelation * w.energy * energy;
}

bool NoiseDetector::RelatedAt(const Window& w, int series, int64_t lag) const {
    double product = 0.0, total = 0.0, squares = 0.0;
    for (int32_t i = 0; i < kWindow; ++i) {
        const double v = At(series, kWindow - 1 - i + lag);
        product += w.centred[i] * v;
        total += v;
        squares += v * v;
    }
    return Related(w, product, total, squares);
}

bool NoiseDetector::SearchRelation(const Window& w) {
    const size_t n = static_cast<size_t>(history_);
    if (!scratch_) scratch_.reset(new Scratch(n));
    Scratch& s = *scratch_;
    // The window correlated by FFT with every stretch of kWindow samples of each series, oldest
    // first: position j of the circular correlation is the stretch starting at j (j + kWindow
    // never passes the end), which lies `last - j` samples before the window.
    std::fill(s.series, s.series + n, 0.0);
    std::copy(w.centred, w.centred + kWindow, s.series);
    fftw_execute_dft_r2c(s.forward, s.series, s.window);
    const size_t last = n - static_cast<size_t>(kWindow);
    for (int series = kOutput; series <= kInput; ++series) {
        if (series == kInput && !has_input_) break;
        for (size_t i = 0; i < n; ++i) {
            const double v = At(series, static_cast<int64_t>(n - 1 - i));
            s.series[i] = v;
            s.sum[i + 1] = s.sum[i] + v;
            s.squares[i + 1] = s.squares[i] + v * v;
        }
        fftw_execute(s.forward);
        // The correlation's spectrum is conj(W) x S; the inverse transform leaves it n times
        // too large.
        for (size_t k = 0; k < s.bins; ++k) {
            const double wr = s.window[k][0], wi = -s.window[k][1];
            const double sr = s.spectrum[k][0], si = s.spectrum[k][1];
            s.spectrum[k][0] = wr * sr - wi * si;
            s.spectrum[k][1] = wr * si + wi * sr;
        }
        fftw_execute(s.inverse);
        for (size_t j = 0; j <= last; ++j) {
            if (series == kOutput && j == last) break;  // the window itself
            const double product = s.series[j] / static_cast<double>(n);
            if (Related(w, product, s.sum[j + kWindow] - s.sum[j],
                        s.squares[j + kWindow] - s.squares[j])) {
                related_series_ = series;
                related_lag_ = static_cast<int64_t>(last - j);
                return true;
            }
        }
    }
    related_series_ = -1;
    return false;
}

int64_t NoiseDetector::FindStart(const Window& w) const {
    // Back from the window while the output stays within the noise's range (with a margin,
    // for the extremes a window of noise may not have reached) and keeps changing.
    const double margin = 0.1 * (w.high - w.low);
    int64_t age = kWindow;
    const int64_t oldest = std::min<int64_t>(fed_, history_) - 1;
    while (age <= oldest && age < 2 * kWindow) {
        const float v = At(kOutput, age);
        if (v < w.low - margin || v > w.high + margin || v == At(kOutput, age - 1)) break;
        ++age;
    }
    return last_frame_ - (age - 1);
}

}  // namespace qvhost
