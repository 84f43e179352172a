// Scratch files: unnamed files for what the tool keeps aside while it runs (what a module
// prints, a whole audio file on its way to a pipe). No name stays behind for them.
#ifndef QV_QVHOST_SCRATCHFILE_H
#define QV_QVHOST_SCRATCHFILE_H

namespace qvhost {

/// An unnamed scratch file in TMPDIR (or /tmp), gone when its descriptor is closed; -1 when
/// none can be made.
int AnonymousFile();

}  // namespace qvhost

#endif  // QV_QVHOST_SCRATCHFILE_H
