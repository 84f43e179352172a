/*
 * Writes each output either in place or through a temporary file that Commit renames onto the
 * destination. The TempOutput constructor picks the route: OpenStandardOutput and the true branch
 * of OpenExisting set direct_, while a new or replaceable regular file goes on to OpenTemporary.
 * From then on fd_ takes the bytes, and committed_ tells the destructor whether the temporary file
 * still has to go. The temporary path is also registered with the stop-signal table, so a second
 * signal can remove it when no destructor runs. RefuseSameFiles works on paths alone and belongs
 * before the first TempOutput, since constructing one may already create directories.
 */
#include "SafeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "StopSignals.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

constexpr int kMaxLinks = 40;

// The result can be passed straight to stat or mkdir: "out.wav" gives ".", "/out.wav" gives "/",
// and "a/b/out.wav" gives "a/b".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An inode number is unique only within its device, so both have to match.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStandardOutputFile(const struct stat& st) {
    struct stat out;
    return fstat(ToolStdoutFd(), &out) == 0 && SameFile(st, out);
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        // Interrupted before any byte was taken: the same range is tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;  // a write that takes nothing would loop for ever
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat st;
        // A path that does not exist ends the walk too, so a dangling link yields the name of its
        // missing target, which is then created there. A chain of 39 links resolves; a loop, or a
        // chain of 40, uses up the hops and throws.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
        const ssize_t length = readlink(current.c_str(), target.data(), target.size() - 1);
        if (length <= 0) return current;
        const std::string next(target.data(), static_cast<size_t>(length));
        // A link /a/x holding "b/y" leads to "/a/b/y", whatever the working directory is.
        current = next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    throw ToolError("cannot write '" + path + "': too many levels of symbolic links");
}

bool IdentifyPath(const std::string& path, FileIdentity* identity) {
    *identity = FileIdentity();
    struct stat st;
    // stat follows links, and name stays empty for a file that exists, so hard links and symbolic
    // links to one file compare equal.
    if (path == "-" ? fstat(ToolStdoutFd(), &st) == 0 : stat(path.c_str(), &st) == 0) {
        identity->exists = true;
        identity->dev = st.st_dev;
        identity->ino = st.st_ino;
        return true;
    }
    std::string target;
    try {
        target = FollowLinks(path);
    } catch (const ToolError&) {
        return false;
    }
    // With no inode of its own, a future file is known by its directory's inode plus its last
    // name; exists stays false, which keeps it apart from the directory itself.
    identity->name = BaseOf(target);
    if (stat(DirectoryOf(target).c_str(), &st) == 0) {
        identity->dev = st.st_dev;
        identity->ino = st.st_ino;
        return true;
    }
    // Neither the file nor its directory exist yet: the spelling, cleaned up, is all there is.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(target, error);
    if (error) return false;
    // Here dev and ino stay 0 and name holds a whole absolute path, so "new/./a" and "new/a" still
    // match while "new" is missing.
    identity->name = absolute.lexically_normal().string();
    return true;
}

std::string TempNameFor(const std::string& base, size_t name_max) {
    const std::string suffix = ".XXXXXX";
    if (1 + base.size() + suffix.size() <= name_max) return "." + base + suffix;
    // FNV-1a of the whole name keeps shortened names of different files apart.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : base) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    // With a limit of 255, fixed is 25: a base of up to 247 bytes is used whole, and a longer one
    // keeps its first 230 bytes, for 230 + 25 = 255.
    const size_t fixed = 1 + 1 + 16 + suffix.size();  // ".", ".", the hash, the suffix
    const size_t keep = name_max > fixed ? std::min(base.size(), name_max - fixed) : 0;
    return "." + base.substr(0, keep) + "." + hex + suffix;
}

void MakeDirectories(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw ToolError("cannot write into '" + dir + "': not a directory");
        }
        return;
    }
    if (errno != ENOENT) {
        throw ToolError("cannot write into '" + dir + "': " + strerror(errno));
    }
    const std::string parent = DirectoryOf(dir);
    // Parents come first, since mkdir makes one level only. The recursion ends at a directory that
    // exists, at the latest "." or "/".
    if (parent != dir) MakeDirectories(parent);
    // EEXIST is no failure: another process may have made the directory since the stat, or a
    // doubled slash named it twice.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        throw ToolError("cannot create directory '" + dir + "': " + strerror(errno));
    }
}

void RefuseSameFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    std::vector<std::pair<const NamedFile*, FileIdentity>> seen;
    for (const NamedFile& input : inputs) {
        if (input.path.empty()) continue;
        FileIdentity identity;
        struct stat st;
        // "-" means standard input here, whereas IdentifyPath takes it for standard output.
        if (input.path == "-") {
            if (fstat(STDIN_FILENO, &st) != 0) continue;
            identity.exists = true;
            identity.dev = st.st_dev;
            identity.ino = st.st_ino;
        } else if (!IdentifyPath(input.path, &identity) || !identity.exists) {
            continue;  // reported when it is opened
        }
        seen.emplace_back(&input, identity);
    }
    // Entries below this index are inputs, later ones outputs. Inputs are not compared with each
    // other, so one file may be read in two roles.
    const size_t inputs_seen = seen.size();
    for (const NamedFile& output : outputs) {
        if (output.path.empty()) continue;
        FileIdentity identity;
        if (!IdentifyPath(output.path, &identity)) continue;  // reported when it is created
        for (size_t k = 0; k < seen.size(); ++k) {
            if (!identity.SameAs(seen[k].second)) continue;
            if (k < inputs_seen) {
                throw ToolError(output.role + " '" + output.path + "' is the same file as " +
                                seen[k].first->role + " '" + seen[k].first->path +
                                "'; refusing to overwrite it");
            }
            throw ToolError(seen[k].first->role + " and " + output.role + " name the same file '" +
                            output.path + "'");
        }
        seen.emplace_back(&output, identity);
    }
}

// What a replaced file keeps: its owner, group and mode.
struct TempOutput::Kept {
    // False for a new file, whose mode then comes from the umask.
    bool keep_mode = false;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

TempOutput::TempOutput(const std::string& path) : path_(path) {
    if (path.empty() || path.back() == '/') {
        throw ToolError("output path '" + path + "' names no file");
    }
    if (path == "-") {
        OpenStandardOutput();
        return;
    }
    Kept kept;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // True means fd_ is open and the output is written in place; false means kept is filled in
        // and a replacement is due.
        if (OpenExisting(st, &kept)) return;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        throw ToolError("cannot write '" + path + "': " + strerror(errno));
    }
    OpenTemporary(kept);
}

void TempOutput::OpenStandardOutput() {
    // The copy gets a number of 3 or more, clear of the standard descriptors, and closing it
    // leaves the tool's own standard output open.
    fd_ = fcntl(ToolStdoutFd(), F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0)
        throw ToolError(std::string("cannot write to standard output: ") + strerror(errno));
    direct_ = true;
    is_stdout_ = true;
    // Moving by 0 from the current position changes nothing and fails where seeking is impossible,
    // such as on a pipe.
    seekable_ = lseek(fd_, 0, SEEK_CUR) >= 0;
}

bool TempOutput::OpenExisting(const struct stat& st, Kept* kept) {
    const std::string& path = path_;
    if (S_ISDIR(st.st_mode)) throw ToolError("cannot write '" + path + "': it is a directory");
    if (IsStandardOutputFile(st) || !S_ISREG(st.st_mode)) {
        // A device, a pipe or the file standard output goes to: written where it is.
        is_stdout_ = IsStandardOutputFile(st);
        // Duplicating shares the file offset with standard output, so the two do not write over
        // each other as a separately opened descriptor would.
        fd_ = is_stdout_ ? fcntl(ToolStdoutFd(), F_DUPFD_CLOEXEC, 3)
                         : open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw ToolError("cannot write '" + path + "': " + strerror(errno));
        direct_ = true;
        seekable_ = !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && lseek(fd_, 0, SEEK_CUR) >= 0;
        return true;
    }
    // A regular file is replaced only when it could be written where it is. The mode bits
    // speak even for a user (root) whom access() would let through.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        throw ToolError("'" + path + "' is read-only; not replacing it");
    }
    // Opening tests the permission without O_TRUNC, so the old content survives. O_NONBLOCK keeps
    // the call from waiting should the path have become a pipe since the stat.
    const int probe = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) throw ToolError("cannot write '" + path + "': " + strerror(errno));
    close(probe);
    kept->keep_mode = true;
    kept->mode = st.st_mode & 07777;
    kept->owner = st.st_uid;
    kept->group = st.st_gid;
    return false;
}

void TempOutput::OpenTemporary(const Kept& kept) {
    // Renaming onto path_ itself would replace a symbolic link; target_ is the file behind it.
    target_ = FollowLinks(path_);
    const std::string dir = DirectoryOf(target_);
    MakeDirectories(dir);
    long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for no fixed limit.
    if (name_max <= 0) name_max = NAME_MAX;
    // The temporary file shares the target's directory because rename cannot cross file systems.
    const std::string pattern = dir + "/" + TempNameFor(BaseOf(target_), name_max);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp writes the chosen name over the X's, hence the writable, zero-terminated buffer.
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw ToolError("cannot write '" + path_ + "': " + strerror(errno));
    temp_path_ = name.data();
    // A slot of -1 means the table could not take the path; the destructor still removes the file.
    temp_slot_ = RememberTempFile(temp_path_);
    mode_t mode = kept.mode;
    if (kept.keep_mode) {
        // The replacement belongs to whom the file belonged (as far as this user may give it
        // away: else at least the group), before the mode, which a change of owner can clear.
        if (fchown(fd_, kept.owner, kept.group) != 0 &&
            fchown(fd_, static_cast<uid_t>(-1), kept.group) != 0) {
            // The user's own file in a group this user is not in: it becomes the user's.
        }
    } else {
        // mkstemp makes the file private; the result should look like any other new file.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // fchmod ignores the umask, so kept bits arrive unchanged.
    fchmod(fd_, mode);
}

// Unlinking comes before the slot is given up, so a second signal in between still finds the path.
// An output written in place has no temporary path, and nothing is removed.
TempOutput::~TempOutput() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
    ForgetTempFile(temp_slot_);
}

void TempOutput::Write(const std::string& bytes) {
    // After ReleaseFd or Close there is no descriptor, and the error is reported as EBADF because
    // errno would be stale.
    if (fd_ < 0 || !WriteAll(fd_, bytes.data(), bytes.size())) {
        throw ToolError("cannot write '" + path_ + "': " + strerror(fd_ < 0 ? EBADF : errno),
                        kExitFailure);
    }
}

int TempOutput::ReleaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TempOutput::Close() {
    if (fd_ < 0) return;
    // fd_ is cleared before close is called, so the destructor does not close the number again
    // when close fails.
    const int fd = ReleaseFd();
    if (close(fd) != 0) {
        throw ToolError("cannot write '" + path_ + "': " + strerror(errno), kExitFailure);
    }
}

// A failed close throws before the rename, so the destination keeps its old content and the
// destructor removes the temporary file. For an output in place this only closes the descriptor.
void TempOutput::Commit() {
    Close();
    // rename swaps the name in one step: a reader opens either the old file or the finished one.
    if (!direct_ && rename(temp_path_.c_str(), target_.c_str()) != 0) {
        throw ToolError("cannot write '" + path_ + "': " + strerror(errno), kExitFailure);
    }
    committed_ = true;
    ForgetTempFile(temp_slot_);
    temp_slot_ = -1;
}

}  // namespace qvhost
