// Pictures of responses, drawn by gnuplot: the impulse response over time in milliseconds above
// the magnitude response in dB over a logarithmic frequency axis.
#ifndef QV_QVHOST_PLOT_H
#define QV_QVHOST_PLOT_H

#include <string>
#include <vector>

#include "Response.h"
#include "SafeFile.h"

namespace qvhost {

/// Throws ToolError (kExitFailure) unless a gnuplot executable is on PATH, so that a render
/// that is to be plotted fails before it starts, not after.
void RequirePlotter();

/// Draws `responses` (one curve each, labelled when there are several) into a PNG file written
/// to `output` (which the caller commits). `title` heads the picture, `subtitle` (the settings)
/// goes below it. Throws ToolError (kExitFailure) when gnuplot fails.
void WriteResponsePlot(TempOutput& output, const std::string& title, const std::string& subtitle,
                       const std::vector<Response>& responses);

/// The text of a gnuplot single-quoted string holding `text`: nothing in it is executed or
/// substituted (backquotes, macros, escapes); quotes doubled, control characters made blanks.
std::string GnuplotString(const std::string& text);

}  // namespace qvhost

#endif  // QV_QVHOST_PLOT_H
