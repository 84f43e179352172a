/* A library that describes a module but cannot make one: makeModule is missing. */
#include "QVTypes.h"

__attribute__((visibility("default"))) int32_t QV_CDECL
getModuleProperties(int32_t index, QVModuleProperties* properties) {
    properties->sdk_version = QV_SDK_VERSION;
    if (index != 0) return 0;
    properties->name = "NoMake";
    properties->id = "QV NoMake";
    properties->about = "";
    return 1;
}
