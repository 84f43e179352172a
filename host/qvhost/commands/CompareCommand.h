// qvhost compare: a null test of two audio files.
#ifndef QV_QVHOST_COMPARECOMMAND_H
#define QV_QVHOST_COMPARECOMMAND_H

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the compare subcommand.
void AddCompareCommand(CLI::App& app);

}  // namespace qvhost

#endif  // QV_QVHOST_COMPARECOMMAND_H
