/*
 * Reads and writes audio through libsndfile, and makes sure an output path receives either a
 * finished file or nothing new. An AudioWriter encodes into a TempOutput, a hidden file beside the
 * target, and only Commit renames it into place; destroying either object uncommitted removes the
 * temporary. Ownership of the descriptor passes from TempOutput to libsndfile once the encoder has
 * opened. Failures surface as ToolError, with kExitFailure for those met while reading, writing or
 * committing.
 */
#include "AudioFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "OutputFormat.h"
#include "ToolError.h"

namespace qvtool {
namespace {

// "out/x/a.wav" gives "out/x", "/a.wav" gives "/", and a bare "a.wav" gives ".".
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
}  // namespace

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
    // "." and "/" are their own parents, which ends the recursion.
    if (parent != dir) MakeDirectories(parent);
    // EEXIST is tolerated because the directory may have appeared since the stat. A trailing slash
    // also leads here: for "out/" the parent is "out", so the recursion has just created it.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        throw ToolError("cannot create directory '" + dir + "': " + strerror(errno));
    }
}

TempOutput::TempOutput(const std::string& path) : path_(path) {
    if (path.empty() || path.back() == '/') {
        throw ToolError("output path '" + path + "' names no file");
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw ToolError("cannot write '" + path + "': it is a directory");
    }
    const std::string dir = DirectoryOf(path);
    MakeDirectories(dir);
    // The temporary shares the target's directory because rename cannot cross file systems. For
    // "out/a.wav" the pattern is "out/.a.wav.XXXXXX".
    std::string pattern = dir + "/." + BaseOf(path) + ".XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) throw ToolError("cannot write '" + path + "': " + strerror(errno));
    temp_path_ = name.data();
    // mkstemp makes the file private; the result should look like any other new file.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old mask goes straight back. With mask 022 the
    // file gets mode 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

TempOutput::~TempOutput() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

// The caller must close the returned descriptor; the -1 left behind keeps the destructor and
// Commit from closing it again.
int TempOutput::ReleaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TempOutput::Commit() {
    if (fd_ >= 0) {
        const int fd = ReleaseFd();
        // close can report a delayed write error, so it is checked before the rename replaces the
        // target.
        if (close(fd) != 0) {
            throw ToolError("cannot write '" + path_ + "': " + strerror(errno), kExitFailure);
        }
    }
    if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
        throw ToolError("cannot write '" + path_ + "': " + strerror(errno), kExitFailure);
    }
    committed_ = true;
}

AudioReader::AudioReader(const std::string& path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        throw ToolError("cannot open input '" + path + "': " + strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw ToolError("input '" + path + "' is a directory");
    // Opened once by hand so that a permission problem is named as such.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw ToolError("cannot open input '" + path + "': " + strerror(errno));
    close(fd);
    SF_INFO info;
    memset(&info, 0, sizeof info);
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        std::string reason = sf_strerror(nullptr);
        while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) {
            reason.pop_back();
        }
        throw ToolError("input '" + path + "' is not a readable audio file (" + reason + ")");
    }
    if (info.channels < 1 || info.samplerate < 1) {
        throw ToolError("input '" + path + "' has no channels or no sample rate");
    }
    channels_ = info.channels;
    rate_ = info.samplerate;
    frames_ = info.frames;
}

AudioReader::~AudioReader() {
    if (file_ != nullptr) sf_close(file_);
}

// Counts are in frames, so the buffer must hold frames times channels floats. A short count is
// returned as it is, and 0 means the end.
int64_t AudioReader::Read(float* interleaved, int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    if (got < 0) throw ToolError("cannot read input '" + path_ + "'", kExitFailure);
    return got;
}

AudioWriter::AudioWriter(const std::string& path, int channels, int rate, int bits)
    : temp_(path), bits_(bits) {
    const OutputFormat chosen = ChooseOutputFormat(path, bits, channels, rate);
    bits_ = chosen.bits;
    description_ = chosen.description;

    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.channels = channels;
    info.samplerate = rate;
    info.format = chosen.format;
    // SF_TRUE lets sf_close close the descriptor too, hence the release below once opening has
    // succeeded.
    file_ = sf_open_fd(temp_.Fd(), SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        throw ToolError("cannot write '" + path + "': " + sf_strerror(nullptr));
    }
    temp_.ReleaseFd();
    // With clipping on, samples beyond full scale stay at the limit instead of wrapping round in
    // integer formats.
    if (bits_ != 0) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk carries the time of writing; without it the same render gives the same bytes.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_set_string(file_, SF_STR_SOFTWARE, "qvhost");
}

AudioWriter::~AudioWriter() {
    if (file_ != nullptr) sf_close(file_);
}

void AudioWriter::SetComment(const std::string& text) {
    sf_set_string(file_, SF_STR_COMMENT, text.c_str());
}

void AudioWriter::Write(const float* interleaved, int64_t frames) {
    if (sf_writef_float(file_, interleaved, frames) != frames) {
        throw ToolError("cannot write '" + temp_.Path() + "': " + sf_strerror(file_), kExitFailure);
    }
}

void AudioWriter::Commit() {
    // The file must be closed before the rename, since closing completes the header. The handle is
    // gone afterwards, so file_ is cleared before any throw and the message comes from the status
    // number.
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) {
        throw ToolError("cannot write '" + temp_.Path() + "': " + sf_error_number(status),
                        kExitFailure);
    }
    temp_.Commit();
}

}  // namespace qvtool
