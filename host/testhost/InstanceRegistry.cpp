// The record registry of InstanceRegistry.h: a map under a mutex that lives until the process
// ends.
#include "InstanceRegistry.h"

#include <mutex>
#include <unordered_map>

namespace testhost {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<const QVModuleRecord*, HostInstance*> map;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: usable during exit
    return *registry;
}

}  // namespace

void RegisterRecord(const QVModuleRecord* record, HostInstance* instance) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.map[record] = instance;
}

void UnregisterRecord(const QVModuleRecord* record) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.map.erase(record);
}

HostInstance* InstanceOfRecord(const QVModuleRecord* record) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.map.find(record);
    return it == r.map.end() ? nullptr : it->second;
}

}  // namespace testhost
