// qvhost demo: writes the built-in test signal (what render plays without -i) to a file, so
// that there is an input file to try -i, compare and other tools on.
#ifndef QV_QVHOST_DEMOCOMMAND_H
#define QV_QVHOST_DEMOCOMMAND_H

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the demo subcommand.
void AddDemoCommand(CLI::App& app);

}  // namespace qvhost

#endif  // QV_QVHOST_DEMOCOMMAND_H
