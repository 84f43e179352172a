// qvhost: runs module libraries (.qvp) outside the modular host.
#include <CLI/CLI.hpp>

#include "Commands.h"
#include "ExitGuard.h"
#include "validate/Validate.h"

int main(int argc, char** argv) {
    CLI::App app{"qvhost: run, inspect and plot module libraries (.qvp) outside the modular host",
                 "qvhost"};
    // Every subcommand, in the order --help lists them.
    qvhost::AddCommands(app, {
                                 {"info", qvhost::AddInfoCommand},
                                 {"render", qvhost::AddRenderCommand},
                                 {"plot", qvhost::AddPlotCommand},
                                 {"compare", qvhost::AddCompareCommand},
                                 {"demo", qvhost::AddDemoCommand},
                                 {"bench", qvhost::AddBenchCommand},
                                 {"validate", qvhost::validate::AddValidateCommand},
                             });
    // A module that calls exit() (when loaded, or in a call) fails the command.
    testhost::ArmExitGuard("qvhost", 1);
    const int status = qvhost::RunCommandLine(app, argc, argv);
    testhost::DisarmExitGuard();
    return status;
}
