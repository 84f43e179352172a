// The tool's standard output, kept apart from a module's. A module that prints (printf, puts,
// a write to descriptor 1) must not end up inside the audio, the JSON or the report the tool
// writes there: while a command runs, descriptor 1 points at a scratch file that catches
// whatever the module (or anything else in the process) prints, and the tool writes its own
// output to a copy of the real standard output. At the end the tool says on standard error
// what the module printed.
#ifndef QV_QVHOST_TOOLOUTPUT_H
#define QV_QVHOST_TOOLOUTPUT_H

#include <stdio.h>

#include <iosfwd>
#include <string>

namespace qvhost {

/// Moves descriptor 1 aside as described above. Once per process, before any module is loaded;
/// false (and nothing changed) when no scratch file can be made.
bool SeparateModuleOutput();

/// What arrived on descriptor 1 since SeparateModuleOutput (at most `limit` bytes of it) and
/// its whole size in `size`.
std::string CaughtModuleOutput(size_t limit, size_t* size);

/// The descriptor of the real standard output (1 until SeparateModuleOutput).
int ToolStdoutFd();

/// The real standard output as a stdio stream and as a C++ stream (both flushed by
/// FlushToolStdout, the C++ one also by std::endl and std::flush).
FILE* ToolStdout();
std::ostream& ToolStdoutStream();

/// Flushes ToolStdout; false when the output could not be written (a full disk, a closed pipe).
bool FlushToolStdout();

/// Tells the user something on standard error, as "qvhost: note: TEXT".
void Note(const std::string& text);

}  // namespace qvhost

#endif  // QV_QVHOST_TOOLOUTPUT_H
