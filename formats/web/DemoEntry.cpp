// The page's demo signal: qvhost's own demo (clicks, plucked strings, a noise burst) compiled
// for the browser on its own, apart from the module's WebAssembly, so that the page plays what
// `qvhost demo` writes, sample for sample.
#include <stdint.h>
#include <stdlib.h>

#include "DemoSignal.h"

#define QVDEMO_EXPORT extern "C" __attribute__((used, visibility("default")))

/// Frames of the demo at `rate`.
QVDEMO_EXPORT int32_t qvdemo_frames(double rate) {
    if (!(rate >= 8000.0 && rate <= 768000.0)) return 0;
    return static_cast<int32_t>(qvhost::DemoSignal(rate).Frames());
}

/// The whole demo at `rate` in a new heap block (free it with qvdemo_free), or null.
QVDEMO_EXPORT float* qvdemo_make(double rate) {
    const int32_t frames = qvdemo_frames(rate);
    if (frames <= 0) return nullptr;
    float* samples = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(frames)));
    if (samples == nullptr) return nullptr;
    qvhost::DemoSignal demo(rate);
    demo.Generate(samples, frames);
    return samples;
}

QVDEMO_EXPORT void qvdemo_free(float* samples) {
    free(samples);
}
