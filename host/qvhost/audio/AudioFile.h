// Audio files through libsndfile, and output files that appear only when they are complete.
#ifndef QV_QVHOST_AUDIOFILE_H
#define QV_QVHOST_AUDIOFILE_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace qvhost {
/// The part of a file from `start` on, as a file of its own.
struct FileTail {
    int fd = -1;
    off_t start = 0;
};
}  // namespace qvhost

namespace qvhost {

/// What a path names, for telling whether two paths are the same file however they are spelt:
/// device and inode after following every symbolic link, or, for a file that does not exist
/// yet, its directory's device and inode and its name. "-" is standard output.
struct FileIdentity {
    bool exists = false;  ///< the file exists (else: dev and ino are its directory's)
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  ///< the final name, for a file that does not exist yet

    bool SameAs(const FileIdentity& other) const {
        return exists == other.exists && dev == other.dev && ino == other.ino && name == other.name;
    }
};

/// The identity of `path`; false when neither the file nor its directory exist.
bool IdentifyPath(const std::string& path, FileIdentity* identity);

/// `path` with symbolic links in its last component followed, so that a link's target gets
/// written and the link stays. Relative link targets count from the link's directory.
std::string FollowLinks(const std::string& path);

/// A temporary name for a file next to `base`, "." + base + ".XXXXXX", that fits the limit of
/// `name_max` bytes: a name too long for that is shortened and keeps a hash of the whole.
std::string TempNameFor(const std::string& base, size_t name_max);

/// A file to write: the one way every output of the tool is written. A regular file (or one
/// that does not exist yet) is written under a temporary name next to it and renamed onto it by
/// Commit, so that a failed or interrupted command leaves no partial file behind; missing
/// directories are created; a symbolic link keeps pointing at its target, which is what gets
/// replaced, with the owner, group and mode it had. Anything else that exists (a device, a
/// named pipe, standard output as "-") is opened and written in place, never replaced. A
/// read-only file is refused, not replaced.
class TempOutput {
public:
    /// Throws ToolError (kExitUsage) naming the problem when `path` cannot be written.
    explicit TempOutput(const std::string& path);
    /// Removes the temporary file unless it was committed.
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& Path() const { return path_; }
    /// The temporary file ("" when the output is written in place).
    const std::string& TempPath() const { return temp_path_; }
    /// The open descriptor to write to (-1 after ReleaseFd).
    int Fd() const { return fd_; }
    /// True when written in place (a device, a pipe, standard output).
    bool Direct() const { return direct_; }
    /// False for a pipe or a terminal: no going back to finish a header.
    bool Seekable() const { return seekable_; }
    /// True when the output is the file standard output writes to.
    bool IsStandardOutput() const { return is_stdout_; }
    /// Writes all of `bytes` to the descriptor. Throws ToolError (kExitFailure) when that fails.
    void Write(const std::string& bytes);
    /// Hands the descriptor to someone who closes it.
    int ReleaseFd();
    /// Closes the descriptor (if still held; a temporary file is flushed to the disk first).
    /// Throws ToolError (kExitFailure) when that fails.
    void Close();
    /// Close, then, for a temporary file, renames it onto the destination. Throws ToolError
    /// (kExitFailure) when that fails. A command commits its outputs only once all of its work
    /// has succeeded.
    void Commit();

private:
    struct Kept;
    /// "-": a copy of the tool's standard output, written in place.
    void OpenStandardOutput();
    /// For a `path_` that exists: opens a device, a pipe or the file standard output goes to
    /// in place (true), or checks that a regular file may be replaced and notes in `kept` what
    /// its replacement keeps (false).
    bool OpenExisting(const struct stat& st, Kept* kept);
    /// Creates the temporary file next to what `path_` names (after its links).
    void OpenTemporary(const Kept& kept);

    std::string path_;
    std::string target_;  ///< path_ with its links followed: what gets replaced
    std::string temp_path_;
    int fd_ = -1;
    bool direct_ = false;
    bool seekable_ = true;
    bool is_stdout_ = false;
    bool committed_ = false;
    int temp_slot_ = -1;  ///< where a second stop signal finds the temporary file
};

/// An unnamed scratch file in TMPDIR (or /tmp), gone when its descriptor is closed; -1 when
/// none can be made.
int AnonymousFile();

/// A file a command reads or writes, for RefuseSameFiles.
struct NamedFile {
    std::string role;  ///< "--output", "the input", "the module", ...
    std::string path;  ///< "" is no file; "-" is standard input or output
};

/// Refuses (ToolError, kExitUsage) an output that is the same file as an input (the module, the
/// audio) or as another output, however the paths are spelt: device and inode after following
/// links. Call before anything is written.
void RefuseSameFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

/// Creates `dir` and its missing parents. Throws ToolError when that fails.
void MakeDirectories(const std::string& dir);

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
    /// end, 0 after it). Throws ToolError (kExitUsage) when decoding fails before the end or
    /// the input ends before the length its header declares, naming the frame where it
    /// stopped.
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
