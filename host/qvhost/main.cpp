// qvhost: runs module libraries (.qvp) outside the modular host.
#include <CLI/CLI.hpp>

#include "Commands.h"
#include "validate/Validate.h"

int main(int argc, char** argv) {
    CLI::App app{"qvhost: run, inspect and plot module libraries (.qvp) outside the modular host",
                 "qvhost"};
    qvhost::AddCommands(app);
    qvhost::validate::AddValidateCommand(app);
    return qvhost::RunCommandLine(app, argc, argv);
}
