// Audio files through libsndfile, and output files that appear only when they are complete.
#ifndef QV_QVHOST_AUDIOFILE_H
#define QV_QVHOST_AUDIOFILE_H

#include <stdint.h>

#include <string>

struct sf_private_tag;

namespace qvtool {

/// A file written under a temporary name next to its destination and renamed onto it by
/// Commit, so that a failed or interrupted command leaves no partial file behind. Missing
/// directories of the destination are created.
class TempOutput {
public:
    /// Throws ToolError (kExitUsage) naming the problem when `path` cannot be written.
    explicit TempOutput(const std::string& path);
    /// Removes the temporary file unless it was committed.
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& TempPath() const { return temp_path_; }
    /// The open descriptor of the temporary file (-1 after ReleaseFd).
    int Fd() const { return fd_; }
    /// Hands the descriptor to someone who closes it.
    int ReleaseFd();
    /// Closes the descriptor (if still held) and renames the file onto Path().
    void Commit();

private:
    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

/// Creates `dir` and its missing parents. Throws ToolError when that fails.
void MakeDirectories(const std::string& dir);

/// Reads any file libsndfile knows (WAV, AIFF, FLAC, Ogg, ...) as float frames.
class AudioReader {
public:
    /// Throws ToolError (kExitUsage) when the file is missing, unreadable or not audio.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int Channels() const { return channels_; }
    int Rate() const { return rate_; }
    int64_t Frames() const { return frames_; }
    /// Reads up to `frames` interleaved frames; returns how many were read (0 at the end).
    int64_t Read(float* interleaved, int64_t frames);

private:
    std::string path_;
    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 0;
    int64_t frames_ = 0;
};

/// Writes interleaved float frames. The container follows the extension of the path (every
/// format libsndfile writes, see OutputFormat.h; no extension: WAV); `bits` 0 means 32-bit float
/// (or the container's best integer or codec), 16 or 24 integer PCM with clipping at full scale.
/// No PEAK chunk is written, so the same frames give the same bytes.
class AudioWriter {
public:
    /// Throws ToolError (kExitUsage) when the format is impossible or the path not writable.
    AudioWriter(const std::string& path, int channels, int rate, int bits);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    /// Stored in the file's comment field.
    void SetComment(const std::string& text);
    /// Throws ToolError (kExitFailure) when the frames cannot be written (a full disk).
    void Write(const float* interleaved, int64_t frames);
    /// Finishes the file and gives it its name.
    void Commit();
    /// "32-bit float WAV", "16-bit FLAC", ...
    std::string Description() const { return description_; }
    bool IsInteger() const { return bits_ != 0; }

private:
    TempOutput temp_;
    sf_private_tag* file_ = nullptr;
    int bits_ = 0;
    std::string description_;
};

}  // namespace qvtool

#endif  // QV_QVHOST_AUDIOFILE_H
