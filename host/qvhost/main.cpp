// qvhost: runs module libraries (.qvp) outside the modular host.
#include <CLI/CLI.hpp>

#include "Commands.h"

#ifdef QVHOST_WITH_VALIDATE
#include "validate/Validate.h"
#endif

int main(int argc, char** argv) {
    CLI::App app{"qvhost: run, inspect and plot module libraries (.qvp) outside the modular host",
                 "qvhost"};
    qvtool::AddCommands(app);
#ifdef QVHOST_WITH_VALIDATE
    AddValidateCommand(app);  // validate subcommand, built from validate/ (see CMakeLists.txt)
#endif
    return qvtool::RunCommandLine(app, argc, argv);
}
