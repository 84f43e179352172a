// The record registry: which HostInstance owns a module record, for requests that arrive on a
// thread the host did not call on. Internal to the test host library.
#ifndef QV_HOST_INSTANCEREGISTRY_H
#define QV_HOST_INSTANCEREGISTRY_H

#include "QVTypes.h"

namespace testhost {

class HostInstance;

// Process-wide and safe to call from any thread (and during exit). Only the record's address
// is used as a key; the record itself is never read.

/// Records that `record` belongs to `instance` (replaces an earlier entry).
void RegisterRecord(const QVModuleRecord* record, HostInstance* instance);
/// Forgets `record`.
void UnregisterRecord(const QVModuleRecord* record);
/// The instance `record` belongs to, or null. Valid until that instance is closed.
HostInstance* InstanceOfRecord(const QVModuleRecord* record);

}  // namespace testhost

#endif  // QV_HOST_INSTANCEREGISTRY_H
