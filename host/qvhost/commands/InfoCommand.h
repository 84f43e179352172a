// qvhost info: a module's identity and pin table, as text or JSON.
#ifndef QV_QVHOST_INFOCOMMAND_H
#define QV_QVHOST_INFOCOMMAND_H

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the info subcommand.
void AddInfoCommand(CLI::App& app);

}  // namespace qvhost

#endif  // QV_QVHOST_INFOCOMMAND_H
