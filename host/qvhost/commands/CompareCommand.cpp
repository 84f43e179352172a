/*
 * Checks the optional tolerance, compares two audio files, prints the verdict as text or JSON and
 * turns it into an exit status. The subcommand's callback runs during parsing, so a failed
 * comparison leaves it as an exception that carries the status.
 */
#include "CompareCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "Automation.h"
#include "Compare.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

struct CompareArgs {
    std::string a, b, tolerance;
    bool json = false;
};

int RunCompare(const CompareArgs& args) {
    bool has_tolerance = false;
    double tolerance = 0.0;
    // Empty text stands for an option left out, because the command-line driver refuses an
    // explicitly empty value.
    if (!args.tolerance.empty()) {
        if (!ParseFiniteNumber(args.tolerance, &tolerance)) {
            throw ToolError(
                "--tolerance-db must be a number of dB below full scale (e.g. -120), "
                "got '" +
                args.tolerance + "'");
        }
        // The flag travels beside the number because 0.0 alone could not tell "no tolerance" from
        // a tolerance of 0 dB.
        has_tolerance = true;
    }
    const CompareReport report =
        JudgeComparison(args.a, args.b, CompareFiles(args.a, args.b), has_tolerance, tolerance);
    const std::string text = args.json ? CompareJson(report) : CompareText(report);
    fputs(text.c_str(), ToolStdout());
    return report.pass ? kExitOk : kExitFailure;
}

}  // namespace

void AddCompareCommand(CLI::App& app) {
    // The callback keeps a shared copy of this pointer, since the options write into these fields
    // after this function has returned.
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
        // Built from a status alone, this exception carries CLI11's stock message, which the
        // driver does not print: a difference exits 1 with the report as its only output.
        if (status != kExitOk) throw CLI::RuntimeError(status);
    });
}

}  // namespace qvhost
