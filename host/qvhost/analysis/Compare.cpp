/*
 * Decodes two audio files side by side, records where their samples part and by how much, and
 * judges the outcome against an optional tolerance. CompareFiles fills a Comparison,
 * JudgeComparison adds the verdict, and CompareText and CompareJson render the same report.
 * Equality is decided on the bits of the decoded samples, while the sizes of differences are
 * ordinary arithmetic on them. Frame and channel numbers count from 0 inside the structures; -1
 * stands for no difference found.
 */
#include "Compare.h"

#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "AudioFile.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// Reads `reader` in blocks of `frames`, zeros past its end; returns the frames read.
int64_t ReadBlock(AudioReader& reader, std::vector<double>& out, int64_t frames) {
    // Zeroing the whole block first is what makes the shorter file continue as silence: samples
    // that Read does not fill stay 0. It also gives both buffers the same size for equal channel
    // counts.
    out.assign(static_cast<size_t>(frames * reader.Channels()), 0.0);
    return reader.Read(out.data(), frames);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    // "-" is refused by name, before stat could find a file that happens to be called that.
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
        // A file of exactly 65536 bytes fills the first read without reaching its end, so the loop
        // goes round again. The second read gets 0 bytes and fails on both streams, which makes
        // the answer true.
        if (fa.gcount() == 0 || !fa || !fb) return !fa && !fb;
    }
}

// Takes the differing samples `x` (of a) and `y` (of b) at `at`, `channel` into `c`; returns
// the square of their difference, for the RMS.
double TakeDifference(Comparison& c, double x, double y, int64_t at, int channel) {
    // Samples arrive in frame order and by channel within a frame, so the first call is the
    // earliest difference.
    if (c.first_frame < 0) {
        c.first_frame = at;
        c.first_channel = channel;
        c.first_a = x;
        c.first_b = y;
    }
    double d = std::fabs(x - y);
    // A difference involving NaN or infinity counts as infinite. A NaN left in `d` would lose
    // every comparison below and never show up as the largest.
    if (!std::isfinite(d)) d = HUGE_VAL;
    // The second condition lets a difference of 0 be recorded: 0.0 and -0.0 have different bits,
    // yet d is 0. Otherwise only a strictly larger value replaces the old one, so the earliest of
    // equals is kept.
    if (d > c.largest || c.largest_frame < 0) {
        c.largest = d;
        c.largest_frame = at;
        c.largest_channel = channel;
    }
    return d * d;
}

// Reads both files to their ends into `c` (frames, differences, RMS).
void CompareSamples(AudioReader& ra, AudioReader& rb, Comparison& c) {
    // One channel count serves both files; CompareFiles has already turned away a pair that
    // differs.
    const int channels = c.channels[0];
    const int64_t kBlock = 8192;
    std::vector<double> da, db;
    double sum = 0.0;
    int64_t frame = 0;
    for (;;) {
        const int64_t got_a = ReadBlock(ra, da, kBlock);
        const int64_t got_b = ReadBlock(rb, db, kBlock);
        c.frames[0] += got_a;
        c.frames[1] += got_b;
        // The longer read decides how far to compare, and the loop ends only when both files give
        // nothing. The files stay in step as long as Read returns a short count just at the end of
        // a file.
        const int64_t n = std::max(got_a, got_b);
        if (n == 0) break;
        for (int64_t i = 0; i < n * channels; ++i) {
            const double x = da[static_cast<size_t>(i)], y = db[static_cast<size_t>(i)];
            // Comparing bits lets two identical NaNs count as equal, which == would not, and
            // separates 0.0 from -0.0.
            if (memcmp(&x, &y, sizeof x) == 0) continue;
            // Samples are interleaved: in stereo, i = 5 is the second channel of the third frame
            // in this block.
            sum += TakeDifference(c, x, y, frame + i / channels, static_cast<int>(i % channels));
        }
        frame += n;
    }
    // Equal samples add nothing to the sum but do count here. One difference of 0.5 in 100 mono
    // frames gives sqrt(0.25 / 100) = 0.05.
    const double count = static_cast<double>(frame) * channels;
    c.rms = count > 0.0 ? std::sqrt(sum / count) : 0.0;
}

// A rate that is not positive gives 0 seconds instead of a division by zero.
std::string Seconds(int64_t frame, int rate) {
    return Printf("%.6f s", rate > 0 ? static_cast<double>(frame) / rate : 0.0);
}

std::string Sample(double v) {
    return Printf("%.9g", v);
}

// JSON has no number for infinity, so an infinite level becomes the string "+inf" and a zero one
// becomes null.
nlohmann::ordered_json JsonDb(double linear) {
    if (std::isinf(linear)) return "+inf";
    if (!(linear > 0.0)) return nullptr;  // no difference: minus infinity
    return DecibelsValue(linear);
}

// "; sample rates differ: ...; lengths differ: ...", or "" for the same layout.
std::string LayoutText(const Comparison& c) {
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
    return layout;
}

// The first and largest differences and the RMS, one indented line each.
std::string DifferenceText(const Comparison& c) {
    // Channels are printed counting from 1, frames from 0, and the time uses the rate of the first
    // file.
    return "\n  first difference: frame " + std::to_string(c.first_frame) + " (" +
           Seconds(c.first_frame, c.rate[0]) + "), channel " + std::to_string(c.first_channel + 1) +
           ": " + Sample(c.first_a) + " against " + Sample(c.first_b) +
           "\n  largest difference: " + Decibels(c.largest) + " at frame " +
           std::to_string(c.largest_frame) + ", channel " + std::to_string(c.largest_channel + 1) +
           "\n  RMS of the difference: " + Decibels(c.rms);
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
        throw ToolError("'" + a + "' has " + std::to_string(c.channels[0]) + " channels and '" + b +
                            "' " + std::to_string(c.channels[1]) + "; there is nothing to compare",
                        kExitFailure);
    }
    CompareSamples(ra, rb, c);
    // No differing sample is not enough: a file followed by extra zeros compares equal to the
    // shorter one, and the same samples at 44100 and 48000 Hz are different sound.
    c.samples_identical = c.first_frame < 0 && c.frames[0] == c.frames[1] && c.rate[0] == c.rate[1];
    // Opens both files again by name, since the readers deliver samples and not the bytes of the
    // file.
    c.files_identical = SameBytes(a, b);
    return c;
}

CompareReport JudgeComparison(const std::string& a, const std::string& b,
                              const Comparison& comparison, bool has_tolerance, double tolerance) {
    CompareReport report;
    report.a = a;
    report.b = b;
    report.comparison = comparison;
    report.has_tolerance = has_tolerance;
    report.tolerance = tolerance;
    const Comparison& c = comparison;
    report.same_layout = c.rate[0] == c.rate[1] && c.frames[0] == c.frames[1];
    // A largest difference of 0.001 is -60 dBFS: it passes a tolerance of -50 and fails one of
    // -70. An infinite difference fails whatever the tolerance, and zero passes without a
    // conversion to decibels.
    const bool within = has_tolerance && report.same_layout && !std::isinf(c.largest) &&
                        (c.largest == 0.0 || DecibelsValue(c.largest) <= tolerance);
    report.pass = c.samples_identical || within;
    return report;
}

std::string CompareText(const CompareReport& report) {
    const Comparison& c = report.comparison;
    const std::string names = report.a + " and " + report.b;
    if (c.samples_identical) {
        return Printf("%s: bit-identical samples (%lld frames, %d %s at %d Hz)%s\n", names.c_str(),
                      static_cast<long long>(c.frames[0]), c.channels[0],
                      c.channels[0] == 1 ? "channel" : "channels", c.rate[0],
                      c.files_identical ? "; the files are byte-identical" : "");
    }
    std::string text = names + " differ" + LayoutText(c);
    // When only the rate or the length differs there is no first frame to describe, and the layout
    // text stands alone.
    if (c.first_frame >= 0) text += DifferenceText(c);
    if (report.has_tolerance) {
        text += "\n  tolerance " + Sample(report.tolerance) +
                " dBFS: " + (report.pass ? std::string("pass") : std::string("FAIL"));
        if (!report.same_layout) text += " (the files do not have the same rate and length)";
    }
    return text + "\n";
}

std::string CompareJson(const CompareReport& report) {
    const Comparison& c = report.comparison;
    nlohmann::ordered_json doc;
    doc["a"] = PortableName(report.a);
    doc["b"] = PortableName(report.b);
    doc["files_identical"] = c.files_identical;
    doc["samples_identical"] = c.samples_identical;
    doc["channels"] = c.channels[0];
    doc["rate"] = {c.rate[0], c.rate[1]};
    doc["frames"] = {c.frames[0], c.frames[1]};
    // Set to null first so that the key is present, and in the same place, whether or not there is
    // a difference.
    doc["first_difference"] = nullptr;
    if (c.first_frame >= 0) {
        doc["first_difference"] = {{"frame", c.first_frame},
                                   {"channel", c.first_channel + 1},
                                   {"a", c.first_a},
                                   {"b", c.first_b}};
    }
    doc["largest_difference_dbfs"] = JsonDb(c.largest);
    doc["largest_difference_at"] = nullptr;
    if (c.largest_frame >= 0) {
        doc["largest_difference_at"] = {{"frame", c.largest_frame},
                                        {"channel", c.largest_channel + 1}};
    }
    doc["rms_difference_dbfs"] = JsonDb(c.rms);
    doc["tolerance_db"] = report.has_tolerance ? nlohmann::ordered_json(report.tolerance) : nullptr;
    doc["pass"] = report.pass;
    return doc.dump(2) + "\n";
}

}  // namespace qvhost
