#include "DemoCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <vector>

#include "AudioFile.h"
#include "DemoSignal.h"
#include "Options.h"
#include "OutputFormat.h"
#include "PinSettings.h"
#include "SignalIO.h"
#include "StopSignals.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

struct DemoArgs {
    std::string output, rate, bits = "32";
};

void RunDemo(const DemoArgs& args) {
    StopSignals stop_signals;
    const double rate = args.rate.empty() ? DemoSignal::kDefaultRate
                                          : static_cast<double>(ParseRate(args.rate, "--rate"));
    const int bits = ParseBits(args.bits);
    ContainerFor(args.output);
    DemoSource demo(rate);
    // The length is known ahead, so the file is plain RIFF from the start: a file begun as RF64
    // for an unknown length gets a time-stamped PEAK chunk, and the same demo would not give the
    // same bytes twice.
    AudioWriter writer(args.output, 1, static_cast<int>(rate), bits, demo.Frames());
    writer.SetComment("qvhost demo signal: clicks, plucked strings, a noise burst");
    WriterSink sink(writer);
    CopySignal(demo, sink, 4096);
    writer.Commit();
    fprintf(ToolStdout(),
            "%s: %.2f s demo signal (clicks, plucked strings, a noise burst), 1 channel at %s Hz, "
            "%s\n",
            args.output.c_str(), static_cast<double>(demo.Frames()) / rate,
            FormatNumber(rate).c_str(), writer.Description().c_str());
}

}  // namespace

void AddDemoCommand(CLI::App& app) {
    auto args = std::make_shared<DemoArgs>();
    CLI::App* cmd = app.add_subcommand(
        "demo",
        "Write the built-in demo signal (what render plays without -i: clicks, plucked strings, "
        "a noise burst) to an audio file");
    cmd->add_option("-o,--output", args->output,
                    "Audio file to write; the extension chooses "
                    "the format")
        ->required();
    cmd->add_option("--rate", args->rate, "Sample rate in Hz (default 48000)");
    cmd->add_option("--bits", args->bits, "16 or 24 (integer PCM) or 32 (float)")
        ->capture_default_str();
    cmd->footer("Example:\n  qvhost demo -o out/plucks.wav");
    cmd->callback([args] { RunDemo(*args); });
}

}  // namespace qvhost
