// qvhost render: runs a module over an audio file (or the built-in demo) and writes the result,
// with an optional plot of its response.
#ifndef QV_QVHOST_RENDERCOMMAND_H
#define QV_QVHOST_RENDERCOMMAND_H

#include <string>

#include "RenderEngine.h"

namespace CLI {
class App;
}

namespace qvhost {

/// Adds the render subcommand.
void AddRenderCommand(CLI::App& app);

/// The one-line summary printed after a render.
std::string RenderSummary(const RenderResult& result, const std::string& path,
                          const std::string& format);

}  // namespace qvhost

#endif  // QV_QVHOST_RENDERCOMMAND_H
