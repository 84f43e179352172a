// The signals a render reads and writes: an audio file or the demo signal as the source, an
// audio file as the sink, and the plain copy of a source into a sink.
#ifndef QV_QVHOST_SIGNALIO_H
#define QV_QVHOST_SIGNALIO_H

#include <stdint.h>

#include "AudioFile.h"
#include "DemoSignal.h"
#include "RenderEngine.h"

namespace qvhost {

class FileSource : public SignalSource {
public:
    explicit FileSource(AudioReader& reader) : reader_(reader) {}
    int Channels() const override { return reader_.Channels(); }
    int64_t Frames() const override { return reader_.Frames(); }
    int64_t Read(float* interleaved, int64_t frames) override {
        return reader_.Read(interleaved, frames);
    }

private:
    AudioReader& reader_;
};

class DemoSource : public SignalSource {
public:
    explicit DemoSource(double rate) : demo_(rate) {}
    int Channels() const override { return 1; }
    int64_t Frames() const override { return demo_.Frames(); }
    int64_t Read(float* interleaved, int64_t frames) override {
        const int64_t n = std::min(frames, demo_.Frames() - position_);
        demo_.Generate(interleaved, static_cast<int32_t>(n));
        position_ += n;
        return n;
    }

private:
    DemoSignal demo_;
    int64_t position_ = 0;
};

class WriterSink : public SignalSink {
public:
    explicit WriterSink(AudioWriter& writer) : writer_(writer) {}
    void Write(const float* interleaved, int64_t frames) override {
        writer_.Write(interleaved, frames);
    }

private:
    AudioWriter& writer_;
};

/// Copies all of `source` into `sink`, `block` frames at a time; returns the frames copied.
/// Throws ToolError (kExitInterrupted) when a stop signal arrives (StopSignals.h).
int64_t CopySignal(SignalSource& source, SignalSink& sink, int32_t block);

}  // namespace qvhost

#endif  // QV_QVHOST_SIGNALIO_H
