/*
 * Copies block by block through one buffer, checking for a stop before each read.
 */
#include "SignalIO.h"

#include <vector>

#include "StopSignals.h"

namespace qvhost {

int64_t CopySignal(SignalSource& source, SignalSink& sink, int32_t block) {
    std::vector<float> frames(static_cast<size_t>(block) * source.Channels());
    int64_t done = 0;
    for (;;) {
        ThrowIfStopped();
        const int64_t n = source.Read(frames.data(), block);
        if (n > 0) sink.Write(frames.data(), n);
        done += n;
        // A short read ends the copy; a length of whole blocks takes one more read, returning 0.
        if (n < block) return done;
    }
}

}  // namespace qvhost
