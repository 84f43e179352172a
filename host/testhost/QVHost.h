// The test host: a host for module libraries (.qvp) that speaks only the binary interface of
// QVTypes.h. This header includes the whole of it; each part has a header of its own.
//
// It loads a library like the modular host does (ModuleLibrary.h), creates instances with its
// own host callback, answers the host requests, records every request it receives, owns the pin
// buffers (with guard zones around each) and writes buffer addresses and choice values into the
// variables that the pin descriptions name (HostInstance.h, PinInfo.h). StderrCapture
// (StderrCapture.h) collects what a check wrote to standard error. Tests, the qvhost tool, the
// validator and the benchmarks are all built on it.
//
// Threads: a ModuleLibrary may be shared; one HostInstance must be driven from one thread at a
// time, like the real host does.
#ifndef QV_HOST_QVHOST_H
#define QV_HOST_QVHOST_H

#include "HostInstance.h"
#include "ModuleLibrary.h"
#include "PinInfo.h"
#include "StderrCapture.h"

#endif  // QV_HOST_QVHOST_H
