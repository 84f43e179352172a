#include "AudioFile.h"

#include <errno.h>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "OutputFormat.h"
#include "ScratchFile.h"
#include "StopSignals.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// Room for everything in a RIFF or AIFF file besides the samples (chunks, the peak chunk of
// every channel, the comment), generously.
constexpr uint64_t kHeaderRoom = 1 << 20;
constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

// Bytes per frame of a plain sample format; 0 for a coded one (no fixed size).
int64_t FrameBytes(const SF_INFO& info) {
    int bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            bytes = 1;
            break;
        case SF_FORMAT_PCM_16:
            bytes = 2;
            break;
        case SF_FORMAT_PCM_24:
            bytes = 3;
            break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            bytes = 4;
            break;
        case SF_FORMAT_DOUBLE:
            bytes = 8;
            break;
        default:
            return 0;
    }
    return static_cast<int64_t>(bytes) * info.channels;
}

// libsndfile trims a WAV whose data chunk runs past the end of the file to what the file holds
// and says so only in its log ("data : 768000 (should be 750)"), so a cut file would pass for a
// short one. The header's length in frames when the log reports such a trim, else -1. The sizes
// streaming writers leave (0 and the largest values) mean "unknown length", not a cut.
int64_t DeclaredFramesOfTrimmedData(SNDFILE* file, const SF_INFO& info) {
    char log[16384] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    const char* line = strstr(log, "\ndata : ");
    unsigned long long declared = 0, held = 0;
    if (line == nullptr || sscanf(line, "\ndata : %llu (should be %llu)", &declared, &held) != 2) {
        return -1;
    }
    if (declared == 0 || declared == 0x7FFFFFFFull || declared == 0xFFFFFFFFull ||
        held >= declared) {
        return -1;
    }
    const int64_t frame_bytes = FrameBytes(info);
    return frame_bytes > 0 ? static_cast<int64_t>(declared / frame_bytes) : -1;
}

}  // namespace

std::string OpenFailure() {
    std::string reason = sf_strerror(nullptr);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    return reason;
}

namespace {

sf_count_t TailLength(void* data) {
    const FileTail* tail = static_cast<const FileTail*>(data);
    struct stat st;
    return fstat(tail->fd, &st) == 0 ? std::max<sf_count_t>(0, st.st_size - tail->start) : 0;
}

sf_count_t TailSeek(sf_count_t offset, int whence, void* data) {
    const FileTail* tail = static_cast<const FileTail*>(data);
    const off_t at = whence == SEEK_SET ? lseek(tail->fd, tail->start + offset, SEEK_SET)
                                        : lseek(tail->fd, offset, whence);
    return at < 0 ? -1 : at - tail->start;
}

sf_count_t TailRead(void* buffer, sf_count_t count, void* data) {
    const ssize_t got =
        read(static_cast<const FileTail*>(data)->fd, buffer, static_cast<size_t>(count));
    return got < 0 ? -1 : got;
}

sf_count_t TailTell(void* data) {
    const FileTail* tail = static_cast<const FileTail*>(data);
    const off_t at = lseek(tail->fd, 0, SEEK_CUR);
    return at < 0 ? -1 : at - tail->start;
}

SF_VIRTUAL_IO kFileTailIo = {TailLength, TailSeek, TailRead, nullptr, TailTell};

// Streaming writers that cannot go back leave a WAV's data size at 0, "unknown". libsndfile
// takes that for no data at all; the samples follow up to the end of the file or stream.
bool HasUnknownDataSize(SNDFILE* file, const SF_INFO& info) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || info.frames != 0) return false;
    char log[16384] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log - 1);
    return strstr(log, "\ndata : 0\n") != nullptr && FrameBytes(info) > 0;
}

// libsndfile takes an Ogg file's length from the last complete page it finds and reads up to
// there, so a cut file passes for a short one. A whole stream ends in a page marked as its end:
// whether the last complete page of the regular file at `fd` is not (false when it is, or when
// the file cannot be judged: a pipe, a read error). The last page starts within the largest
// page's length of the end, so only the end of the file is read.
bool OggStreamIsCut(int fd) {
    constexpr off_t kWindow = 2 * 65307 + 1024;  // two of the largest pages, and some
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const off_t start = std::max<off_t>(0, st.st_size - kWindow);
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    const long size = static_cast<long>(st.st_size - start);
    char* buffer = ogg_sync_buffer(&sync, size);
    const ssize_t got =
        buffer != nullptr ? pread(fd, buffer, static_cast<size_t>(size), start) : -1;
    bool seen = false, ended = false;
    if (got == size && ogg_sync_wrote(&sync, size) == 0) {
        ogg_page page;
        for (long step = 0; (step = ogg_sync_pageseek(&sync, &page)) != 0;) {
            if (step < 0) continue;  // bytes skipped on the way to a page
            seen = true;
            ended = ogg_page_eos(&page) != 0;
        }
    }
    ogg_sync_clear(&sync);
    return seen && !ended;
}

}  // namespace

AudioReader::AudioReader(const std::string& path) : path_(path) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    if (path == "-") {
        fd_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) throw ToolError(std::string("cannot read standard input: ") + strerror(errno));
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            throw ToolError("cannot open input '" + path + "': " + strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) throw ToolError("input '" + path + "' is a directory");
        // Opened once, by hand, so that a permission problem is named as such (a pipe is opened
        // only once: a second opening would wait for another writer).
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw ToolError("cannot open input '" + path + "': " + strerror(errno));
    }
    file_ = sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
    if (file_ == nullptr) {
        throw ToolError("input '" + path + "' is not a readable audio file (" + OpenFailure() +
                        ")");
    }
    if (info.channels < 1 || info.samplerate < 1) {
        throw ToolError("input '" + path + "' has no channels or no sample rate");
    }
    if (HasUnknownDataSize(file_, info)) {
        // The reader stands at the first sample: the rest is read as plain samples of the
        // header's layout, to the end. A file is read from its start, past the header.
        const off_t data_start = lseek(fd_, 0, SEEK_CUR);
        sf_close(file_);
        file_ = nullptr;
        SF_INFO raw;
        memset(&raw, 0, sizeof raw);
        raw.channels = info.channels;
        raw.samplerate = info.samplerate;
        raw.format = SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
        if (data_start > 0) {
            // libsndfile takes a descriptor that is not at its start for an embedded file,
            // which it does not read as raw samples: the samples are shown to it as a file.
            tail_ = std::make_unique<FileTail>(FileTail{fd_, data_start});
            file_ = sf_open_virtual(&kFileTailIo, SFM_READ, &raw, tail_.get());
        } else {
            file_ = sf_open_fd(fd_, SFM_READ, &raw, SF_FALSE);
        }
        if (file_ == nullptr) {
            throw ToolError("input '" + path + "' is not a readable audio file (" + OpenFailure() +
                            ")");
        }
        info.frames = -1;
    }
    channels_ = info.channels;
    rate_ = info.samplerate;
    // From a stream the header's length cannot be checked against the data, and a length of
    // "all there is" (a FLAC without a count) is no length at all.
    frames_ = info.seekable && info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
    if (frames_ >= 0) frames_ = std::max(frames_, DeclaredFramesOfTrimmedData(file_, info));
    ogg_cut_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && OggStreamIsCut(fd_);
}

AudioReader::~AudioReader() {
    if (file_ != nullptr) sf_close(file_);
    if (fd_ >= 0) close(fd_);
}

int64_t AudioReader::Read(float* interleaved, int64_t frames) {
    return ReadFrames(interleaved, frames);
}

int64_t AudioReader::Read(double* interleaved, int64_t frames) {
    return ReadFrames(interleaved, frames);
}

template <typename Sample>
int64_t AudioReader::ReadFrames(Sample* interleaved, int64_t frames) {
    if (ended_) return 0;
    int64_t got = 0;
    while (got < frames) {
        sf_count_t n = 0;
        if constexpr (std::is_same<Sample, float>::value) {
            n = sf_readf_float(file_, interleaved + got * channels_, frames - got);
        } else {
            n = sf_readf_double(file_, interleaved + got * channels_, frames - got);
        }
        if (n < 0) throw ToolError("cannot read input '" + path_ + "'", kExitFailure);
        if (n == 0) break;
        got += n;
    }
    position_ += got;
    if (got < frames) {
        ended_ = true;
        const int error = sf_error(file_);
        const std::string declared =
            frames_ >= 0 ? " of the " + std::to_string(frames_) + " its header declares" : "";
        if (error != SF_ERR_NO_ERROR) {
            throw ToolError("input '" + path_ + "' is damaged: decoding stopped at frame " +
                            std::to_string(position_) + declared + " (" + sf_error_number(error) +
                            ")");
        }
        if (frames_ >= 0 && position_ < frames_) {
            throw ToolError("input '" + path_ + "' is cut short: decoding stopped at frame " +
                            std::to_string(position_) + declared);
        }
        if (ogg_cut_) {
            throw ToolError("input '" + path_ + "' is cut short: decoding stopped at frame " +
                            std::to_string(position_) +
                            " (its last Ogg page does not end the stream)");
        }
    }
    return got;
}

bool ExceedsRiffLimit(int64_t frames, int channels, int bytes_per_sample) {
    if (frames < 0 || channels < 1 || bytes_per_sample < 1) return false;
    const uint64_t frame_bytes = static_cast<uint64_t>(channels) * bytes_per_sample;
    return static_cast<uint64_t>(frames) > (kRiffLimit - kHeaderRoom) / frame_bytes;
}

AudioWriter::AudioWriter(const std::string& path, int channels, int rate, int bits,
                         int64_t expected_frames)
    : temp_(path), bits_(bits) {
    const OutputFormat chosen = ChooseOutputFormat(path, bits, channels, rate);
    bits_ = chosen.bits;
    description_ = chosen.description;
    int major = chosen.format & SF_FORMAT_TYPEMASK;
    const int subtype = chosen.format & SF_FORMAT_SUBMASK;
    // Bytes per sample for the 4 GiB limit of the 32-bit containers (a codec: at most this).
    int sample_bytes = 4;
    if (subtype == SF_FORMAT_PCM_16) sample_bytes = 2;
    if (subtype == SF_FORMAT_PCM_24) sample_bytes = 3;
    bytes_per_frame_ = sample_bytes * channels;
    const bool too_big = ExceedsRiffLimit(expected_frames, channels, sample_bytes);

    if (major == SF_FORMAT_WAV && (too_big || expected_frames < 0)) {
        // RF64 has 64-bit sizes; of unknown length it becomes a plain WAV if it stays small.
        major = SF_FORMAT_RF64;
        auto_rf64_ = !too_big;
        if (too_big) description_ += " (RF64)";
    } else if (major == SF_FORMAT_AIFF) {
        if (too_big) {
            throw ToolError(
                "the output would pass the 4 GiB that an AIFF file can hold; write "
                "a .wav (RF64) or .flac instead");
        }
        frame_limit_ = static_cast<int64_t>((kRiffLimit - kHeaderRoom) / bytes_per_frame_);
    }

    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.channels = channels;
    info.samplerate = rate;
    info.format = major | subtype;
    if (!sf_format_check(&info)) {
        throw ToolError("cannot write " + description_ + " at " + std::to_string(rate) +
                        " Hz with " + std::to_string(channels) + " channels");
    }
    // libsndfile goes back to finish the header; a pipe gets the finished file in one piece.
    const int status = temp_.Direct() ? kExitFailure : kExitUsage;
    if (temp_.Seekable()) {
        file_ = sf_open_fd(temp_.Fd(), SFM_WRITE, &info, SF_TRUE);
        if (file_ != nullptr) temp_.ReleaseFd();
    } else {
        spool_fd_ = AnonymousFile();
        if (spool_fd_ < 0) {
            throw ToolError(
                "cannot write '" + path + "': no room for a scratch file (" + strerror(errno) + ")",
                kExitFailure);
        }
        file_ = sf_open_fd(spool_fd_, SFM_WRITE, &info, SF_FALSE);
    }
    if (file_ == nullptr) {
        // A system error (a full disk) is no fault of the command line.
        throw ToolError("cannot write '" + path + "': " + OpenFailure(),
                        sf_error(nullptr) == SF_ERR_SYSTEM ? kExitFailure : status);
    }
    if (auto_rf64_) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (bits_ != 0) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The PEAK chunk carries the time of writing; without it the same render gives the same bytes.
    sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_set_string(file_, SF_STR_SOFTWARE, "qvhost");
}

AudioWriter::~AudioWriter() {
    if (file_ != nullptr) sf_close(file_);
    if (spool_fd_ >= 0) close(spool_fd_);
}

void AudioWriter::SetComment(const std::string& text) {
    sf_set_string(file_, SF_STR_COMMENT, text.c_str());
}

void AudioWriter::Write(const float* interleaved, int64_t frames) {
    if (frame_limit_ >= 0 && written_ + frames > frame_limit_) {
        throw ToolError("cannot write '" + temp_.Path() +
                            "': the output passes the 4 GiB that an AIFF file can hold",
                        kExitFailure);
    }
    if (sf_writef_float(file_, interleaved, frames) != frames) {
        throw ToolError("cannot write '" + temp_.Path() + "': " + sf_strerror(file_), kExitFailure);
    }
    written_ += frames;
}

void AudioWriter::Finish() {
    if (file_ == nullptr) return;
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) {
        throw ToolError("cannot write '" + temp_.Path() + "': " + sf_error_number(status),
                        kExitFailure);
    }
    if (spool_fd_ >= 0) {
        if (lseek(spool_fd_, 0, SEEK_SET) != 0) {
            throw ToolError("cannot write '" + temp_.Path() + "': " + strerror(errno),
                            kExitFailure);
        }
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = read(spool_fd_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) break;
            if (got < 0 || !WriteAll(temp_.Fd(), buffer.data(), static_cast<size_t>(got))) {
                throw ToolError("cannot write '" + temp_.Path() + "': " + strerror(errno),
                                kExitFailure);
            }
        }
    }
    if (auto_rf64_ && ExceedsRiffLimit(written_, 1, bytes_per_frame_)) {
        description_ += " (RF64)";
    }
    temp_.Close();
}

void AudioWriter::Commit() {
    Finish();
    temp_.Commit();
}

}  // namespace qvhost
