// Audio files through libsndfile: the one reader and the one writer of every command. The writer
// writes through the tool's safe output (SafeFile.h), so a file appears only when complete.
#ifndef QV_QVHOST_AUDIOFILE_H
#define QV_QVHOST_AUDIOFILE_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "SafeFile.h"

struct sf_private_tag;

namespace qvhost {
/// The part of a file from `start` on, as a file of its own.
struct FileTail {
    int fd = -1;
    off_t start = 0;
};

/// Reads any file libsndfile knows (WAV, AIFF, FLAC, Ogg, ...) as float frames, from a file, a
/// pipe or standard input ("-"), until the decoder stops: the length in the header is only a
/// hint (a WAV whose data size is 0, as streaming writers leave it, is read to its end). The one
/// reader of every command that reads audio (render, compare).
class AudioReader {
public:
    /// Throws ToolError (kExitUsage) when the file is missing, unreadable or not audio.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int Channels() const { return channels_; }
    int Rate() const { return rate_; }
    /// The length the header declares, or -1 when it is unknown (a stream, a FLAC without a
    /// count).
    int64_t Frames() const { return frames_; }
    /// Reads up to `frames` interleaved frames; returns how many were read (fewer only at the
    /// end, 0 after it). Throws ToolError (kExitUsage) when decoding fails before the end, the
    /// input ends before the length its header declares or an Ogg file ends before its stream
    /// does, naming the frame where it stopped.
    int64_t Read(float* interleaved, int64_t frames);
    /// The same in double precision (every integer format exactly).
    int64_t Read(double* interleaved, int64_t frames);

private:
    template <typename Sample>
    int64_t ReadFrames(Sample* interleaved, int64_t frames);

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<FileTail> tail_;  ///< the samples of a WAV of unknown length in a file
    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 0;
    int64_t frames_ = -1;
    int64_t position_ = 0;
    bool ended_ = false;
    bool ogg_cut_ = false;  ///< an Ogg file whose stream has no end: an error where decoding stops
};

/// Why the last sf_open failed, in libsndfile's words without their closing full stop.
std::string OpenFailure();

/// The classic RIFF (and AIFF) sizes are 32-bit: whether `frames` frames of `channels` samples
/// of `bytes_per_sample` bytes, plus the header, go past 4 GiB. `frames` -1 is unknown.
bool ExceedsRiffLimit(int64_t frames, int channels, int bytes_per_sample);

/// Writes interleaved float frames. The container follows the extension of the path (every
/// format libsndfile writes, see OutputFormat.h; no extension: WAV); `bits` 0 means 32-bit float
/// (or the container's best integer or codec), 16 or 24 integer PCM with clipping at full scale.
/// No PEAK chunk is written, so the same frames give the same bytes. A WAV whose data will not fit
/// 4 GiB is written as RF64; one of unknown length starts as RF64 and becomes a plain WAV when it
/// stays small. A pipe gets the whole file when it is complete.
class AudioWriter {
public:
    /// `expected_frames`: the length to be written, -1 when unknown. Throws ToolError
    /// (kExitUsage) when the format is impossible (an AIFF past 4 GiB) or the path not writable.
    AudioWriter(const std::string& path, int channels, int rate, int bits,
                int64_t expected_frames = -1);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    /// Stored in the file's comment field.
    void SetComment(const std::string& text);
    /// Throws ToolError (kExitFailure) when the frames cannot be written (a full disk).
    void Write(const float* interleaved, int64_t frames);
    /// Finishes the file (for a pipe: sends it); it keeps its temporary name until Commit.
    /// Throws ToolError (kExitFailure) when the file cannot be completed (a full disk).
    void Finish();
    /// Finish, then gives the file its name.
    void Commit();
    /// "32-bit float WAV", "16-bit FLAC", ...
    std::string Description() const { return description_; }
    bool IsInteger() const { return bits_ != 0; }
    /// True when the summary must not go to standard output (the audio does).
    bool IsStandardOutput() const { return temp_.IsStandardOutput(); }

private:
    TempOutput temp_;
    sf_private_tag* file_ = nullptr;
    int spool_fd_ = -1;  ///< for a pipe: the whole file, copied to it by Commit
    int bits_ = 0;
    int bytes_per_frame_ = 0;
    int64_t frame_limit_ = -1;  ///< frames a 32-bit container holds, -1 when unlimited
    int64_t written_ = 0;
    bool auto_rf64_ = false;  ///< RF64 that becomes a plain WAV when it stays small
    std::string description_;
};

}  // namespace qvhost

#endif  // QV_QVHOST_AUDIOFILE_H
