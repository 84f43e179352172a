// Every qvhost subcommand but validate (validate/Validate.h), one file each, with the option
// parsers they share and the command-line driver that registers and runs them.
#ifndef QV_QVHOST_COMMANDS_H
#define QV_QVHOST_COMMANDS_H

#include "BenchCommand.h"
#include "CommandLine.h"
#include "CompareCommand.h"
#include "DemoCommand.h"
#include "InfoCommand.h"
#include "Options.h"
#include "PlotCommand.h"
#include "RenderCommand.h"

#endif  // QV_QVHOST_COMMANDS_H
