// The command line: the subcommands registered from one list, then parsed and run, with every
// failure mapped to one line on standard error and an exit status.
#ifndef QV_QVHOST_COMMANDLINE_H
#define QV_QVHOST_COMMANDLINE_H

#include <initializer_list>

namespace CLI {
class App;
}

namespace qvhost {

/// A subcommand: its name and the function that adds it to the command line.
struct CommandEntry {
    const char* name;
    void (*add)(CLI::App& app);
};

/// Sets up `app` (one subcommand required, --version) and adds `commands` in their order (the
/// order --help lists them in).
void AddCommands(CLI::App& app, std::initializer_list<CommandEntry> commands);

/// Parses and runs. Returns the exit status: 0, 1 (failure while working), 2 (usage or bad
/// input: one line on standard error, no output file), 130 (interrupted).
int RunCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace qvhost

#endif  // QV_QVHOST_COMMANDLINE_H
