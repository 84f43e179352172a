#include "OutputFormat.h"

#include <sndfile.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "ToolError.h"

namespace qvhost {
namespace {

struct Container {
    int major = 0;
    std::string name;  ///< "WAV", "AIFF", ...
};

std::string LowerExtensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    std::string ext = base.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A short name for a container: libsndfile's name up to its first blank ("AIFF (Apple/SGI)").
std::string ShortName(const char* name) {
    std::string text = name;
    const size_t blank = text.find(' ');
    return blank == std::string::npos ? text : text.substr(0, blank);
}

// Every writable container by extension, as libsndfile lists them, plus the usual other
// spellings. Where two containers share an extension (WAV and WAVEX, MAT4 and MAT5) the one
// with the lower format number wins: the plain, most widely read one.
const std::map<std::string, Container>& Containers() {
    static const std::map<std::string, Container> table = [] {
        std::map<std::string, Container> byExtension;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info;
            memset(&info, 0, sizeof info);
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
            if (info.extension == nullptr || info.name == nullptr) continue;
            const std::string ext = info.extension;
            auto found = byExtension.find(ext);
            if (found != byExtension.end() && found->second.major < info.format) continue;
            byExtension[ext] = {info.format, ShortName(info.name)};
        }
        // Common spellings libsndfile's list does not carry.
        const struct {
            const char* alias;
            const char* ext;
        } kAliases[] = {{"aif", "aiff"}, {"ogg", "oga"}, {"opus", "oga"},
                        {"mp3", "m1a"},  {"mp2", "m1a"}, {"wave", "wav"}};
        for (const auto& a : kAliases) {
            auto found = byExtension.find(a.ext);
            if (found != byExtension.end()) byExtension.emplace(a.alias, found->second);
        }
        if (byExtension.count("wav") != 0) byExtension["wav"].name = "WAV";
        return byExtension;
    }();
    return table;
}

std::string SubtypeDescription(int subtype, int* bits) {
    *bits = 0;
    switch (subtype) {
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
            *bits = 16;
            return "16-bit";
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_ALAC_24:
            *bits = 24;
            return "24-bit";
        case SF_FORMAT_PCM_32:
            *bits = 32;
            return "32-bit integer";
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            *bits = 8;
            return "8-bit";
        default: {
            SF_FORMAT_INFO info;
            memset(&info, 0, sizeof info);
            info.format = subtype;
            if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 &&
                info.name != nullptr) {
                return info.name;
            }
            return "encoded";
        }
    }
}

bool Writable(int format, int channels, int rate) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

OutputFormat ChooseFormat(const std::string& path, int major, int bits, int channels, int rate) {
    std::string container = "WAV";
    for (const auto& entry : Containers()) {
        if (entry.second.major == major) container = entry.second.name;
    }
    const std::string ext = LowerExtensionOf(path);

    // What the bit depth asks for, best first; a codec-only container (Ogg, MPEG) takes its
    // codec whatever the depth.
    std::vector<int> wanted;
    if (bits == 16) wanted = {SF_FORMAT_PCM_16, SF_FORMAT_ALAC_16};
    if (bits == 24) wanted = {SF_FORMAT_PCM_24, SF_FORMAT_ALAC_24};
    if (bits == 0) {
        wanted = {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_ALAC_24, SF_FORMAT_PCM_16,
                  SF_FORMAT_ALAC_16};
    }
    if (ext == "opus") {
        wanted = {SF_FORMAT_OPUS};
    } else if (ext == "mp2") {
        wanted = {SF_FORMAT_MPEG_LAYER_II};
    } else if (major == SF_FORMAT_OGG) {
        wanted = {SF_FORMAT_VORBIS, SF_FORMAT_OPUS};
    } else if (major == SF_FORMAT_MPEG) {
        wanted = {SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_MPEG_LAYER_II};
    }
    for (int subtype : wanted) {
        if (!Writable(major | subtype, channels, rate)) continue;
        OutputFormat chosen;
        chosen.format = major | subtype;
        const std::string sample = SubtypeDescription(subtype, &chosen.bits);
        if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) {
            chosen.description =
                subtype == SF_FORMAT_MPEG_LAYER_III ? "MP3" : container + " " + sample;
        } else {
            chosen.description = sample + " " + container;
        }
        return chosen;
    }
    const std::string depth = bits == 0 ? "float or integer" : std::to_string(bits) + "-bit";
    throw ToolError("cannot write " + depth + " " + container + " at " + std::to_string(rate) +
                    " Hz with " + std::to_string(channels) +
                    (channels == 1 ? " channel" : " channels") + " ('" + path + "')");
}

// The container libsndfile lists for extension `ext` (none: WAV), 0 when it lists none.
int ListedContainer(const std::string& ext) {
    if (ext.empty()) return SF_FORMAT_WAV;
    const auto found = Containers().find(ext);
    return found == Containers().end() ? 0 : found->second.major;
}

// Whether a file with extension `ext` can really be written: libsndfile lists containers it
// cannot write for us (SD2 needs a file name to hang its resource fork on, MPEG Layer II has
// no encoder, XI holds only its own DPCM). A short mono file is written to
// memory, opened as the writer opens its files.
bool CanWrite(const std::string& ext) {
    static std::map<std::string, bool> known;
    const auto found = known.find(ext);
    if (found != known.end()) return found->second;
    bool ok = false;
    try {
        const OutputFormat format = ChooseFormat("probe." + ext, ListedContainer(ext), 0, 1, 48000);
        SF_INFO info;
        memset(&info, 0, sizeof info);
        info.channels = 1;
        info.samplerate = 48000;
        info.format = format.format;
        // Opened as the writer opens its files: by descriptor.
        const int fd = memfd_create("qvhost-probe", MFD_CLOEXEC);
        if (fd >= 0) {
            if (SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE)) {
                const float frames[64] = {0.25f};
                ok = sf_writef_float(file, frames, 64) == 64;
                ok = sf_close(file) == 0 && ok;
            } else {
                close(fd);
            }
        }
    } catch (const ToolError&) {
        ok = false;
    }
    known[ext] = ok;
    return ok;
}

}  // namespace

std::string WritableExtensions() {
    std::string list;
    for (const auto& entry : Containers()) {
        if (!CanWrite(entry.first)) continue;
        list += (list.empty() ? "" : ", ") + entry.first;
    }
    return list;
}

int ContainerFor(const std::string& path) {
    const std::string ext = LowerExtensionOf(path);
    const int major = ListedContainer(ext);
    if (major == 0 || !CanWrite(ext)) {
        throw ToolError("cannot write '" + path +
                        "': libsndfile writes no format with the extension '." + ext +
                        "' (it knows: " + WritableExtensions() + ")");
    }
    return major;
}

OutputFormat ChooseOutputFormat(const std::string& path, int bits, int channels, int rate) {
    const int major = ContainerFor(path);
    return ChooseFormat(path, major, bits, channels, rate);
}

}  // namespace qvhost
