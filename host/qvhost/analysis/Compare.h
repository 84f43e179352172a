// A null test of two audio files: what they have in common and where they part, judged and
// reported as text or JSON.
#ifndef QV_QVHOST_COMPARE_H
#define QV_QVHOST_COMPARE_H

#include <stdint.h>

#include <string>

namespace qvhost {

/// What two audio files have in common and where they part.
struct Comparison {
    int channels[2] = {0, 0};
    int rate[2] = {0, 0};
    int64_t frames[2] = {0, 0};
    bool files_identical = false;    ///< byte for byte
    bool samples_identical = false;  ///< same layout and every sample bit-identical
    int64_t first_frame = -1;        ///< first frame whose samples differ, or -1
    int first_channel = -1;
    double first_a = 0.0, first_b = 0.0;
    double largest = 0.0;  ///< largest absolute difference (infinite for non-finite samples)
    int64_t largest_frame = -1;
    int largest_channel = -1;
    double rms = 0.0;  ///< RMS of the difference over the longer file, per sample
};

/// Compares the decoded samples of `a` and `b` (frames past the end of the shorter file count
/// against silence), both read to their ends through AudioReader. Throws ToolError (kExitUsage)
/// for a file that cannot be read or is damaged, (kExitFailure) when the
/// channel counts differ.
Comparison CompareFiles(const std::string& a, const std::string& b);

/// A comparison judged: it passes with bit-identical samples or, given a tolerance, when the
/// files have the same rate and length and the largest difference is within it.
struct CompareReport {
    std::string a, b;  ///< the files as named
    Comparison comparison;
    bool has_tolerance = false;
    double tolerance = 0.0;  ///< dBFS
    bool same_layout = false;
    bool pass = false;
};

/// Judges `comparison` of `a` and `b`; `tolerance` (dBFS) counts only with `has_tolerance`.
CompareReport JudgeComparison(const std::string& a, const std::string& b,
                              const Comparison& comparison, bool has_tolerance, double tolerance);

/// The report as text, ending in a newline.
std::string CompareText(const CompareReport& report);
/// The report as a JSON document, ending in a newline.
std::string CompareJson(const CompareReport& report);

}  // namespace qvhost

#endif  // QV_QVHOST_COMPARE_H
