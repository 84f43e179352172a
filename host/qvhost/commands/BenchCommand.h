// qvhost bench: what a module costs at given settings, in ns per sample and as a share of the
// real-time budget.
#ifndef QV_QVHOST_BENCHCOMMAND_H
#define QV_QVHOST_BENCHCOMMAND_H

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the bench subcommand.
void AddBenchCommand(CLI::App& app);

}  // namespace qvhost

#endif  // QV_QVHOST_BENCHCOMMAND_H
