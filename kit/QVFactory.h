// The one hook between the kit and the module it wraps.
//
// The kit's exports call these two functions; a module library defines them exactly once.
// The kit knows nothing else of the module.
#ifndef QV_FACTORY_H
#define QV_FACTORY_H

#include <stdint.h>

#include "QVTypes.h"

class QVModule_base;

/// Writes the module's name, identifier and about text into `properties` (nothing else).
/// Needs no instance; called by getModuleProperties for module index 0.
void QVDescribeModule(QVModuleProperties* properties);

/// Allocates and constructs one module instance with std::nothrow. Null when memory is
/// exhausted; never throws.
QVModule_base* QVCreateModule(HostCallback callback, intptr_t host_value);

#endif  // QV_FACTORY_H
