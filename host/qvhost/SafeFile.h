// Files the tool writes safely, whatever they hold: an output appears under its name only
// once it is complete (written under a temporary name beside it, renamed on success), an
// output that is the same file as an input is refused however the paths are spelt, and a
// failed or interrupted command leaves no partial file behind. Every output of the tool (audio,
// pictures, reports) goes through TempOutput.
#ifndef QV_QVHOST_SAFEFILE_H
#define QV_QVHOST_SAFEFILE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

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

/// Writes all of `size` bytes to `fd`, across short writes and signals; false when a write
/// fails (errno says why) or takes nothing. Makes no allocation, so a sandboxed child may call it.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace qvhost

#endif  // QV_QVHOST_SAFEFILE_H
