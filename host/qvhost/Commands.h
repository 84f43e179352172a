// The qvhost subcommands (info, render, plot) and the command-line driver that maps every
// failure to one line on standard error and an exit status.
#ifndef QV_QVHOST_COMMANDS_H
#define QV_QVHOST_COMMANDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "RenderEngine.h"

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the info, render and plot subcommands to `app`.
void AddCommands(CLI::App& app);

/// Adds the demo subcommand (DemoCommand.cpp).
void AddDemoCommand(CLI::App& app);
/// Adds the bench subcommand (Bench.cpp).
void AddBenchCommand(CLI::App& app);

/// Parses and runs. Returns the exit status: 0, 1 (failure while working), 2 (usage or bad
/// input: one line on standard error, no output file), 130 (interrupted).
int RunCommandLine(CLI::App& app, int argc, char** argv);

/// The one-line summary printed after a render.
std::string RenderSummary(const RenderResult& result, const std::string& path,
                          const std::string& format);

/// Strict parsers for option values; throw ToolError naming `option`.
/// --bits: 16 or 24 for integer PCM, 0 for "32" (float).
int ParseBits(const std::string& text);
int32_t ParseBlockSize(const std::string& text, const std::string& option);
int32_t ParseRate(const std::string& text, const std::string& option);
double ParseSeconds(const std::string& text, const std::string& option);
/// A sample rate in Hz that may have a fraction (the host passes rates as floats).
double ParseSampleRate(const std::string& text, const std::string& option);
/// "512M", "2G", "1.5G", "1000000": bytes, with K, M, G, T as powers of 1024.
uint64_t ParseMemorySize(const std::string& text, const std::string& option);
/// The default of --max-memory: a quarter of the machine's memory, at most 1 GiB.
uint64_t DefaultMemoryLimit();
/// A seed: decimal digits only, up to 2^64 - 1. False for anything else ("-1", "1e23").
bool ParseSeed(const std::string& text, uint64_t* seed);

}  // namespace qvhost

#endif  // QV_QVHOST_COMMANDS_H
