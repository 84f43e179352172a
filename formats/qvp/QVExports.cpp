// The library's two exports and its load notification handler.
#include "QVFactory.h"
#include "QVModule_base.h"
#include "QVTypes.h"

#if defined(_WIN32)
#include <windows.h>
#define QV_EXPORT extern "C"
#else
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

/// Fills the host's descriptor. `sdk_version` is written first, for every index; the texts only
/// for module index 0. `properties` must be a writable record of at least 24 bytes.
/// Any thread, any time after load; changes nothing in the library.
QV_EXPORT int32_t QV_CDECL getModuleProperties(int32_t index, QVModuleProperties* properties) {
    properties->sdk_version = QV_SDK_VERSION;
    if (index != 0) return 0;
    QVDescribeModule(properties);
    return 1;
}

/// Creates one sound-processing instance (type 1) of module 0 and returns the address of its
/// record, or null for another index or type, or when memory is exhausted. `callback` may be
/// null. The instance belongs to the host until OP_CLOSE. Any thread; instances are independent.
QV_EXPORT QVModuleRecord* QV_CDECL makeModule(int32_t index, int32_t type, HostCallback callback,
                                              intptr_t host_value) {
    if (index != 0) return nullptr;
    if (type != QV_MODULE_TYPE_PROCESS) return nullptr;
    QVModule_base* module = QVCreateModule(callback, host_value);
    if (module == nullptr) return nullptr;
    return module->Record();
}

#if defined(_WIN32)
// Load and unload notifications: acknowledged without work.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
