/*
 * Compares two audio files sample by sample and reports the result as text or as a JSON document.
 * CompareFiles reads both files in step, block by block, and gathers the first difference, the
 * largest one and the sum of squares in a single pass. RunCompare then judges that Comparison
 * against the optional tolerance, prints it and returns an exit status. AddCompareCommand ties
 * this to the command line, where a status other than success leaves the parser as an exception.
 */
#include "Compare.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "AudioFile.h"
#include "PinSettings.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

// The tolerance stays text until RunCompare, where an empty string means that none was given and a
// malformed one gets its own message.
struct CompareArgs {
    std::string a, b, tolerance;
    bool json = false;
};

// Reads `reader` in blocks of `frames`, zeros past its end; returns the frames read.
int64_t ReadBlock(AudioReader& reader, std::vector<double>& out, int64_t frames) {
    // Refilling the whole block on every call keeps samples of the previous block out of the part
    // that a short read leaves untouched.
    out.assign(static_cast<size_t>(frames * reader.Channels()), 0.0);
    return reader.Read(out.data(), frames);
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& path) {
    struct stat st;
    return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Byte for byte; only for regular files (a pipe or device read twice is not the same stream).
bool SameBytes(const std::string& a, const std::string& b) {
    if (!IsRegularFile(a) || !IsRegularFile(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (true) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
        // A short read puts a stream in the failed state, so equal counts with both streams failed
        // mean that both ended together. A file of exactly 65536 bytes fills the first read
        // without failing and needs a second round, which reads 0 bytes.
        if (fa.gcount() == 0 || !fa || !fb) return !fa && !fb;
    }
}

std::string Seconds(int64_t frame, int rate) {
    return Printf("%.6f s", rate > 0 ? static_cast<double>(frame) / rate : 0.0);
}

// Nine significant digits are enough to tell any two single-precision values apart.
std::string Sample(double v) {
    return Printf("%.9g", v);
}

// JSON has no infinity, and the library would write one as null, which here already stands for no
// difference; hence the string.
nlohmann::ordered_json JsonDb(double linear) {
    if (std::isinf(linear)) return "+inf";
    if (!(linear > 0.0)) return nullptr;  // no difference: minus infinity
    return DecibelsValue(linear);
}

int RunCompare(const CompareArgs& args) {
    bool has_tolerance = false;
    double tolerance = 0.0;
    if (!args.tolerance.empty()) {
        if (!ParseFiniteNumber(args.tolerance, &tolerance)) {
            throw ToolError(
                "--tolerance-db must be a number of dB below full scale (e.g. -120), "
                "got '" +
                args.tolerance + "'");
        }
        has_tolerance = true;
    }
    const Comparison c = CompareFiles(args.a, args.b);
    const bool same_layout = c.rate[0] == c.rate[1] && c.frames[0] == c.frames[1];
    // A largest difference of 0 has no finite decibel value, so it is accepted before the
    // conversion. It can occur with unequal bits, as with 0.0 against -0.0. An infinite difference
    // fails whatever the tolerance.
    const bool within = has_tolerance && same_layout && !std::isinf(c.largest) &&
                        (c.largest == 0.0 || DecibelsValue(c.largest) <= tolerance);
    const bool pass = c.samples_identical || within;

    if (args.json) {
        nlohmann::ordered_json doc;
        doc["a"] = args.a;
        doc["b"] = args.b;
        doc["files_identical"] = c.files_identical;
        doc["samples_identical"] = c.samples_identical;
        doc["channels"] = c.channels[0];
        doc["rate"] = {c.rate[0], c.rate[1]};
        doc["frames"] = {c.frames[0], c.frames[1]};
        if (c.first_frame >= 0) {
            // Frames count from 0, but channels are reported from 1, in the text output too.
            doc["first_difference"] = {{"frame", c.first_frame},
                                       {"channel", c.first_channel + 1},
                                       {"a", c.first_a},
                                       {"b", c.first_b}};
        } else {
            doc["first_difference"] = nullptr;
        }
        doc["largest_difference_dbfs"] = JsonDb(c.largest);
        if (c.largest_frame >= 0) {
            doc["largest_difference_at"] = {{"frame", c.largest_frame},
                                            {"channel", c.largest_channel + 1}};
        } else {
            doc["largest_difference_at"] = nullptr;
        }
        doc["rms_difference_dbfs"] = JsonDb(c.rms);
        // The explicit JSON type gives both branches a common type; a plain double and nullptr
        // have none.
        doc["tolerance_db"] = has_tolerance ? nlohmann::ordered_json(tolerance) : nullptr;
        doc["pass"] = pass;
        fprintf(ToolStdout(), "%s\n", doc.dump(2).c_str());
        return pass ? kExitOk : kExitFailure;
    }

    const std::string names = args.a + " and " + args.b;
    std::string layout;
    if (c.rate[0] != c.rate[1]) {
        layout += "; sample rates differ: " + std::to_string(c.rate[0]) + " and " +
                  std::to_string(c.rate[1]) + " Hz";
    }
    if (c.frames[0] != c.frames[1]) {
        layout += "; lengths differ: " + std::to_string(c.frames[0]) + " and " +
                  std::to_string(c.frames[1]) +
                  " frames (the shorter is compared as if followed "
                  "by silence)";
    }
    // Identical samples imply equal rates and lengths, so the layout text is empty here and is not
    // printed.
    if (c.samples_identical) {
        fprintf(ToolStdout(), "%s: bit-identical samples (%lld frames, %d %s at %d Hz)%s\n",
                names.c_str(), static_cast<long long>(c.frames[0]), c.channels[0],
                c.channels[0] == 1 ? "channel" : "channels", c.rate[0],
                c.files_identical ? "; the files are byte-identical" : "");
        return kExitOk;
    }
    std::string text = names + " differ" + layout;
    // No sample need differ for the files to: if one has 100 frames and the other the same 100
    // plus 20 of zeros, only the lengths differ and first_frame stays negative.
    if (c.first_frame >= 0) {
        text += "\n  first difference: frame " + std::to_string(c.first_frame) + " (" +
                Seconds(c.first_frame, c.rate[0]) + "), channel " +
                std::to_string(c.first_channel + 1) + ": " + Sample(c.first_a) + " against " +
                Sample(c.first_b);
        text += "\n  largest difference: " + Decibels(c.largest) + " at frame " +
                std::to_string(c.largest_frame) + ", channel " +
                std::to_string(c.largest_channel + 1);
        text += "\n  RMS of the difference: " + Decibels(c.rms);
    }
    if (has_tolerance) {
        text += "\n  tolerance " + Sample(tolerance) +
                " dBFS: " + (pass ? std::string("pass") : std::string("FAIL"));
        if (!same_layout) text += " (the files do not have the same rate and length)";
    }
    fprintf(ToolStdout(), "%s\n", text.c_str());
    return pass ? kExitOk : kExitFailure;
}

}  // namespace

Comparison CompareFiles(const std::string& a, const std::string& b) {
    // The same reader as render's: lengths from the audio itself, damage an error.
    AudioReader ra(a), rb(b);
    Comparison c;
    c.channels[0] = ra.Channels();
    c.channels[1] = rb.Channels();
    c.rate[0] = ra.Rate();
    c.rate[1] = rb.Rate();
    if (c.channels[0] != c.channels[1]) {
        // The explicit status gives a channel mismatch the same exit status as files that differ.
        throw ToolError("'" + a + "' has " + std::to_string(c.channels[0]) + " channels and '" + b +
                            "' " + std::to_string(c.channels[1]) + "; there is nothing to compare",
                        kExitFailure);
    }
    const int channels = c.channels[0];
    const int64_t kBlock = 8192;
    std::vector<double> da, db;
    double sum = 0.0;
    bool bits_equal = true;
    int64_t frame = 0;
    for (;;) {
        const int64_t got_a = ReadBlock(ra, da, kBlock);
        const int64_t got_b = ReadBlock(rb, db, kBlock);
        c.frames[0] += got_a;
        c.frames[1] += got_b;
        // The longer read sets the range, so the tail of the longer file is compared with the
        // zeros ReadBlock left in the other buffer. Both buffers hold a full block, which keeps
        // every index below n * channels valid.
        const int64_t n = std::max(got_a, got_b);
        if (n == 0) break;
        for (int64_t i = 0; i < n * channels; ++i) {
            const double x = da[static_cast<size_t>(i)], y = db[static_cast<size_t>(i)];
            // Comparing bits rather than values makes 0.0 and -0.0 differ, while NaNs with the
            // same bits count as equal.
            if (memcmp(&x, &y, sizeof x) == 0) continue;
            // With 2 channels and frame at 8192, i = 5 gives frame 8194 and channel 1, counted
            // from 0.
            const int64_t at = frame + i / channels;
            const int channel = static_cast<int>(i % channels);
            if (bits_equal) {
                bits_equal = false;
                c.first_frame = at;
                c.first_channel = channel;
                c.first_a = x;
                c.first_b = y;
            }
            double d = std::fabs(x - y);
            // A NaN would lose every comparison below and go unnoticed as the largest; as infinity
            // it wins and rules out any tolerance.
            if (!std::isfinite(d)) d = HUGE_VAL;
            // The second condition records a position even when the first difference is 0. The
            // strict comparison keeps the earliest frame among equals.
            if (d > c.largest || c.largest_frame < 0) {
                c.largest = d;
                c.largest_frame = at;
                c.largest_channel = channel;
            }
            sum += d * d;
        }
        frame += n;
    }
    const double count = static_cast<double>(frame) * channels;
    // Equal samples add nothing to the sum but do count in the divisor: differences of 0.3 and 0.4
    // among 4 samples give sqrt(0.25 / 4) = 0.25.
    c.rms = count > 0.0 ? std::sqrt(sum / count) : 0.0;
    c.samples_identical = bits_equal && c.frames[0] == c.frames[1] && c.rate[0] == c.rate[1];
    c.files_identical = SameBytes(a, b);
    return c;
}

void AddCompareCommand(CLI::App& app) {
    // The options keep references to these fields and the callback runs after this function has
    // returned, so the callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<CompareArgs>();
    CLI::App* cmd = app.add_subcommand(
        "compare",
        "Null test of two audio files: bit-identical or not, the first differing frame and "
        "channel, the largest difference and the RMS of the difference in dBFS");
    cmd->add_option("A", args->a, "First audio file")->required();
    cmd->add_option("B", args->b, "Second audio file")->required();
    cmd->add_option("--tolerance-db", args->tolerance,
                    "Pass (exit 0) when the largest difference is at most this many dB below "
                    "full scale, e.g. -120; without it only bit-identical samples pass");
    cmd->add_flag("--json", args->json, "Print a JSON document instead of text");
    cmd->footer(
        "Exit status: 0 identical (or within the tolerance), 1 different, 2 unreadable input.\n"
        "Example:\n  qvhost compare out/a.wav out/b.wav --tolerance-db -120");
    cmd->callback([args] {
        const int status = RunCompare(*args);
        // A callback returns nothing, so the exception carries the status out of the parser.
        if (status != kExitOk) throw CLI::RuntimeError(status);
    });
}

}  // namespace qvhost
