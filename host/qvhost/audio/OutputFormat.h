// Which file format an output path asks for: every container libsndfile can write, chosen by
// the file's extension, and the sample format that goes with the requested bit depth.
#ifndef QV_QVHOST_OUTPUTFORMAT_H
#define QV_QVHOST_OUTPUTFORMAT_H

#include <string>

namespace qvhost {

/// An SF_FORMAT_* major|subtype pair with what the user is told about it.
struct OutputFormat {
    int format = 0;
    /// 16 or 24 for integer PCM (clipped at full scale), 0 for float and lossy codecs.
    int bits = 0;
    /// "32-bit float WAV", "24-bit FLAC", "Ogg Vorbis", ...
    std::string description;
};

/// The container for `path`'s extension (case ignored; no extension: WAV). Throws ToolError
/// (kExitUsage) for an extension libsndfile cannot write, naming the ones it can.
int ContainerFor(const std::string& path);

/// The container and sample format for `path` and `bits` (0: float where the container holds
/// it, else its best integer or its codec), checked against the channel count and rate.
/// Throws ToolError (kExitUsage) when libsndfile cannot write that combination.
OutputFormat ChooseOutputFormat(const std::string& path, int bits, int channels, int rate);

/// The extensions ContainerFor accepts, comma-separated and sorted.
std::string WritableExtensions();

}  // namespace qvhost

#endif  // QV_QVHOST_OUTPUTFORMAT_H
