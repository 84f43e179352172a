/*
 * Loads a module library and prints its description as text or JSON. Failures leave as exceptions
 * for the command-line driver to report.
 */
#include "InfoCommand.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "ModuleInfo.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

struct InfoArgs {
    std::string module;
    bool json = false;
};

void RunInfo(const InfoArgs& args) {
    const LoadedModule module = LoadModule(args.module);
    // The whole document is built before any of it is printed, so an exception while building it
    // leaves no partial JSON on standard output.
    const std::string text = args.json ? InfoJson(module) : InfoText(module);
    fputs(text.c_str(), ToolStdout());
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
    // Shared with the callback, which runs after this function has returned.
    auto info = std::make_shared<InfoArgs>();
    CLI::App* info_cmd = app.add_subcommand(
        "info",
        "Show a module's identity and pin table (index, name, direction, type, default, "
        "range or choices, flags)");
    info_cmd->add_option("MODULE", info->module, "Module library (.qvp)")->required();
    info_cmd->add_flag("--json", info->json, "Print a JSON document instead of text");
    info_cmd->footer("Example:\n  qvhost info build/native/Tapweave2.qvp --json");
    info_cmd->callback([info] { RunInfo(*info); });
}

}  // namespace qvhost
