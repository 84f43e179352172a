// Failed-check reports of the kit.
//
// A kit check that fails is reported as one line, "<source>(<line>): check failed: <condition>",
// on standard error (and to the debugger on Windows). A report never ends the process; the
// caller decides how work goes on. The source name and line are the kit's stable identifiers
// for each check, so hosts and tests can recognise a report whatever the build.
#ifndef QV_CHECK_H
#define QV_CHECK_H

namespace qv {

/// Writes one failed-check report. Safe to call from any thread; allocates nothing.
void ReportFailedCheck(const char* condition, const char* source, int line);

}  // namespace qv

/// Evaluates `cond`; when it is false, reports it with `source` and `line`. Yields `cond`.
#define QV_CHECK(cond, source, line) \
    ((cond) ? true : (::qv::ReportFailedCheck(#cond, (source), (line)), false))

#endif  // QV_CHECK_H
