// qvhost plot: a module's impulse and magnitude response at given settings, drawn into a PNG.
#ifndef QV_QVHOST_PLOTCOMMAND_H
#define QV_QVHOST_PLOTCOMMAND_H

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the plot subcommand.
void AddPlotCommand(CLI::App& app);

}  // namespace qvhost

#endif  // QV_QVHOST_PLOTCOMMAND_H
