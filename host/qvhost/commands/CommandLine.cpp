#include "CommandLine.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "Options.h"
#include "StopSignals.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

// One line for the terminal: line breaks become spaces, and any other control character (an
// escape sequence in a file name, say) is shown as \xHH instead of reaching the terminal.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return TerminalSafe(text);
}

// Seeds are whole numbers that fit 64 bits: no sign, no exponent, no wrapping.
void CheckSeeds(CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) {
        if (CLI::Option* seed = sub->get_option_no_throw("--seed")) {
            seed->check(CLI::Validator(
                [](std::string& text) {
                    uint64_t value = 0;
                    return ParseSeed(text, &value)
                               ? std::string()
                               : "must be a whole number from 0 to 18446744073709551615, got '" +
                                     text + "'";
                },
                "SEED", "seed"));
        }
    }
}

// An option given with an empty value ("--input ''", an unset shell variable) is an error, not
// its default: leaving the option out is the one way to ask for the default. Flags and
// positional arguments are left to their commands.
void RefuseEmptyValues(CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) {
        for (CLI::Option* option : sub->get_options()) {
            if (option->get_positional() || option->get_type_size_min() <= 0) continue;
            option->check(CLI::Validator(
                [](std::string& text) {
                    return text.empty()
                               ? std::string(
                                     "the value is empty (leave the option out for its default)")
                               : std::string();
                },
                "", "not empty"));
        }
    }
}

// A misspelt command would otherwise be reported as a missing one: false (with the line on
// standard error) for a first argument that is neither an option nor a command.
bool KnownCommand(const CLI::App& app, int argc, char** argv) {
    if (argc <= 1 || argv[1][0] == '-') return true;
    std::string names;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>())) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
        known = known || sub->check_name(argv[1]);
    }
    if (!known) {
        fprintf(stderr, "qvhost: error: unknown command '%s' (commands: %s)\n",
                TerminalSafe(argv[1]).c_str(), names.c_str());
    }
    return known;
}

// The exception being handled, reported in one line; returns the exit status that goes with it.
int ReportFailure(CLI::App& app) {
    try {
        throw;
    } catch (const CLI::Success& e) {
        return app.exit(e, ToolStdoutStream(), std::cerr);  // --help
    } catch (const CLI::RuntimeError& e) {
        const std::string message = e.what();
        if (!message.empty() && message != "Runtime error") {
            fprintf(stderr, "qvhost: error: %s\n", OneLine(message).c_str());
        }
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        std::string command = "qvhost";
        for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
        fprintf(stderr, "qvhost: error: %s (see '%s --help')\n", OneLine(e.what()).c_str(),
                command.c_str());
        return kExitUsage;
    } catch (const ToolError& e) {
        if (e.Status() == kExitInterrupted || StopRequested()) {
            fprintf(stderr, "qvhost: interrupted; nothing was written\n");
            return kExitInterrupted;
        }
        fprintf(stderr, "qvhost: error: %s\n", OneLine(e.what()).c_str());
        return e.Status();
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "qvhost: error: out of memory\n");
        return kExitFailure;
    } catch (const std::exception& e) {
        fprintf(stderr, "qvhost: error: %s\n", OneLine(e.what()).c_str());
        return kExitFailure;
    }
}

int ParseAndRun(CLI::App& app, int argc, char** argv) {
    CheckSeeds(app);
    RefuseEmptyValues(app);
    if (!KnownCommand(app, argc, argv)) return kExitUsage;
    try {
        app.parse(argc, argv);
        return kExitOk;
    } catch (...) {
        return ReportFailure(app);
    }
}

// Says on standard error what the module printed to standard output, if anything.
void NoteModuleOutput() {
    size_t size = 0;
    const std::string caught = CaughtModuleOutput(200, &size);
    if (size == 0) return;
    std::string first = OneLine(caught.substr(0, caught.find('\n')));
    for (char& c : first) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    fprintf(stderr,
            "qvhost: note: the module printed %zu byte%s to standard output, kept out of the "
            "tool's output: \"%s%s\"\n",
            size, size == 1 ? "" : "s", first.c_str(), first.size() < size ? "..." : "");
}

}  // namespace

void AddCommands(CLI::App& app, std::initializer_list<CommandEntry> commands) {
    app.require_subcommand(1);
    app.fallthrough(false);
    app.set_version_flag("--version", std::string("qvhost ") + QVHOST_VERSION);
    for (const CommandEntry& command : commands) {
        command.add(app);
        // Each entry adds the subcommand it names (CLI::OptionNotFound otherwise).
        app.get_subcommand(command.name);
    }
}

int RunCommandLine(CLI::App& app, int argc, char** argv) {
    // A reader that goes away is a write error to report, not a reason to die silently.
    signal(SIGPIPE, SIG_IGN);
    // What a module prints must not land in the audio, JSON or report on standard output.
    SeparateModuleOutput();
    int status = ParseAndRun(app, argc, argv);
    ToolStdoutStream().flush();
    if (!FlushToolStdout() && status == kExitOk) {
        fprintf(stderr, "qvhost: error: cannot write to standard output: %s\n", strerror(errno));
        status = kExitFailure;
    }
    NoteModuleOutput();
    return status;
}

}  // namespace qvhost
