/*
 * Loads an audio module from a shared library or a PE file, creates instances of it and plays the
 * host's part towards them: reading pins, binding buffers, sending events and rendering blocks.
 * The calling order is Load, Create, Open, then Process or Render, then Close, and the library
 * must outlive its instances because their code lives in it. Calls into an instance run inside a
 * CurrentScope, which names it in t_current, so that a request arriving through Callback finds its
 * owner, is recorded and gets an answer. Sample time is clock_, which Process advances and Render
 * compares with the time stamps of queued events. A separate helper at the end collects what is
 * written to standard error.
 */
#include "QVHost.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "PeLoader.h"

// Hooks of the allocation interposer (AllocWatch.cpp). Weak, so that executables without the
// interposer link too; when it is linked in, what the host does on behalf of a module (recording
// a request, allocating a pin buffer) is never counted as the module's allocation.
#if defined(__GNUC__) && !defined(_WIN32)
extern "C" {
__attribute__((weak)) void qvhost_alloc_ignore_begin();
__attribute__((weak)) void qvhost_alloc_ignore_end();
// The value returned here is the state to hand back to the leave hook, so the two calls must be
// paired on the same thread.
__attribute__((weak)) int qvhost_alloc_module_enter();
__attribute__((weak)) void qvhost_alloc_module_leave(int saved);
}
#define QV_HAVE_ALLOC_HOOKS 1
#endif

namespace testhost {
namespace {

// Marks the host's own work. Calls into the module (CurrentScope) lift the mark again for
// their duration, so the module's allocations count even when the host calls it from here.
class HostSide {
public:
#ifdef QV_HAVE_ALLOC_HOOKS
    HostSide() {
        // An unlinked weak function has a null address, so the name is tested before the call.
        if (qvhost_alloc_ignore_begin) qvhost_alloc_ignore_begin();
    }
    ~HostSide() {
        if (qvhost_alloc_ignore_end) qvhost_alloc_ignore_end();
    }
#endif
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
};

// Upper bound for pin indexes the host serves, so that a module answering every query (or
// asking for a buffer of pin 2^31-1) cannot make the host allocate without end.
constexpr int32_t kMaxPins = 4096;

// The instance whose call into the module is running on this thread. Requests are synchronous
// (the module calls back before it returns), so this is who a request belongs to, including
// requests made during makeModule, before the record is known, and requests carrying a wrong
// record. Nested calls save and restore it.
thread_local HostInstance* t_current = nullptr;

// Wraps one call into a module. The destructor undoes the constructor's steps in reverse, so if
// instance A's request handler calls instance B, requests belong to B during that call and to A
// again afterwards.
class CurrentScope {
public:
    explicit CurrentScope(HostInstance* instance) : saved_(t_current) {
        t_current = instance;
        // Done on every entry and on the calling thread, because any thread may be the one driving
        // the instance.
        pe::PeModule::PrepareThread();
#ifdef QV_HAVE_ALLOC_HOOKS
        if (qvhost_alloc_module_enter) saved_depth_ = qvhost_alloc_module_enter();
#endif
    }
    ~CurrentScope() {
#ifdef QV_HAVE_ALLOC_HOOKS
        if (qvhost_alloc_module_leave) qvhost_alloc_module_leave(saved_depth_);
#endif
        t_current = saved_;
    }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    // Null for the outermost call on a thread.
    HostInstance* saved_;
    int saved_depth_ = 0;
};

// Record -> instance, for requests from threads the host did not call on.
struct Registry {
    std::mutex mutex;
    std::unordered_map<const QVModuleRecord*, HostInstance*> map;
};
Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: usable during exit
    return *registry;
}
// Assignment rather than insertion: if a new record gets the address of an old one, the newer
// instance takes over the entry.
void Register(const QVModuleRecord* record, HostInstance* instance) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.map[record] = instance;
}
void Unregister(const QVModuleRecord* record) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.map.erase(record);
}
HostInstance* Lookup(const QVModuleRecord* record) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.map.find(record);
    return it == r.map.end() ? nullptr : it->second;
}

// Atomic because such requests may arrive on several threads at once; a bare count needs no
// ordering with other data, hence the relaxed access.
std::atomic<size_t> g_unattributed{0};

std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : "";
}

// Accepts a decimal integer that fills the text, apart from trailing spaces: "12 " gives 12, while
// "12x" and "" fail. On failure the output is left as it was.
bool ParseInteger(const std::string& text, long* value) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    if (*end != '\0') return false;
    *value = v;
    return true;
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------------------------

bool ParseNumber(const std::string& text, double* number) {
    // Follows the same steps as ParseInteger, with strtod, so ".6" and "1e3" are numbers too.
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = strtod(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    if (*end != '\0') return false;
    // strtod also accepts words such as "nan" and "inf". Only NaN differs from itself, and
    // infinity lies beyond the 1e300 bound.
    if (!(v == v) || v > 1e300 || v < -1e300) return false;  // no NaN or infinity
    *number = v;
    return true;
}

// Each item must be a number, so "", "0," and "0,,5" all fail. The result is built aside and moved
// out at the end, which leaves the caller's list unchanged on failure.
bool ParseNumbers(const std::string& text, std::vector<double>* numbers) {
    std::vector<double> result;
    size_t start = 0;
    for (;;) {
        // For "0,100" the first pass finds the comma at 1, takes "0" and moves start to 2; the
        // second finds no comma, takes "100" and ends the loop.
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        double v = 0.0;
        if (!ParseNumber(item, &v)) return false;
        result.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *numbers = std::move(result);
    return true;
}

// Splits at commas as ParseNumbers does, so a label cannot contain a comma. One bad item refuses
// the whole list and leaves the output untouched.
bool ParseChoices(const std::string& text, std::vector<Choice>* choices) {
    std::vector<Choice> result;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The value follows the last '=', so a label may itself contain one.
        size_t equals = item.rfind('=');
        // An item needs both a '=' and a label: "5" and "=5" are refused, while "a=b=2" yields the
        // label "a=b" with the value 2.
        if (equals == std::string::npos || equals == 0) return false;
        long value = 0;
        if (!ParseInteger(item.substr(equals + 1), &value)) return false;
        // long may be wider than 32 bits, so the range is checked before the cast below narrows
        // it.
        if (value < INT32_MIN || value > INT32_MAX) return false;
        Choice c;
        c.label = item.substr(0, equals);
        c.value = static_cast<int32_t>(value);
        result.push_back(std::move(c));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *choices = std::move(result);
    return true;
}

// ---- Library ---------------------------------------------------------------------------------

namespace {

// The first bytes of `path` (fewer when the file is shorter; none when it cannot be read).
std::string FileStart(const std::string& path) {
    char start[4] = {0};
    size_t n = 0;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        n = fread(start, 1, sizeof start, file);
        fclose(file);
    }
    // Built with an explicit length, so zero bytes in the file are kept and a short read stays
    // short.
    return std::string(start, n);
}

}  // namespace

// Returns null with a reason in error on failure, and clears error on success. The file's first
// bytes, not its name, decide between the PE loader and the system's loader.
std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, std::string* error) {
    std::string reason;
#ifndef _WIN32
    // An unreadable file gives an empty start, which does not match, so it goes on to dlopen and
    // is reported from there.
    if (FileStart(path).compare(0, 2, "MZ") == 0) {
        std::unique_ptr<pe::PeModule> module = pe::PeModule::Load(path, error);
        if (module == nullptr) return nullptr;
        void* properties = module->Export(QV_EXPORT_GET_PROPERTIES);
        void* make = module->Export(QV_EXPORT_MAKE_MODULE);
        if (properties == nullptr || make == nullptr) {
            // When both exports are missing, the message names the properties one.
            if (error) {
                *error = path + ": missing export " +
                         (properties == nullptr ? QV_EXPORT_GET_PROPERTIES : QV_EXPORT_MAKE_MODULE);
            }
            return nullptr;
        }
        std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
        // Both function addresses point into the loaded image, so the library object has to own it
        // for as long as they are used.
        library->pe_ = std::move(module);
        library->path_ = path;
        library->get_properties_ = reinterpret_cast<GetModulePropertiesFunction>(properties);
        library->make_module_ = reinterpret_cast<MakeModuleFunction>(make);
        if (error) error->clear();
        return library;
    }
#endif
#ifdef _WIN32
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        if (error) *error = "cannot load " + path + ": error " + std::to_string(GetLastError());
        return nullptr;
    }
    // These two lambdas give both platforms the same lookup and unload operations, so the code
    // after the conditional block is shared.
    auto lookup = [&](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(handle, name));
    };
    auto unload = [&]() { FreeLibrary(handle); };
#else
    // A name without a slash would make the loader search the system's library path instead
    // of opening the file the user named.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // Drops any earlier error text, so that a message read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of during a later call; RTLD_LOCAL
    // keeps the module's symbols out of the lookup for libraries loaded afterwards.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* text = dlerror();
        if (error) *error = "cannot load " + path + ": " + (text ? text : "unknown error");
        return nullptr;
    }
    auto lookup = [&](const char* name) { return dlsym(handle, name); };
    auto unload = [&]() { dlclose(handle); };
#endif
    void* properties = lookup(QV_EXPORT_GET_PROPERTIES);
    void* make = lookup(QV_EXPORT_MAKE_MODULE);
    if (properties == nullptr || make == nullptr) {
        if (error) {
            *error = path + ": missing export " +
                     (properties == nullptr ? QV_EXPORT_GET_PROPERTIES : QV_EXPORT_MAKE_MODULE);
        }
        // No ModuleLibrary owns the handle yet, so it has to be released by hand on this path.
        unload();
        return nullptr;
    }
    std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
    // From here on the destructor releases the handle.
    library->handle_ = reinterpret_cast<void*>(handle);
    library->path_ = path;
    library->get_properties_ = reinterpret_cast<GetModulePropertiesFunction>(properties);
    library->make_module_ = reinterpret_cast<MakeModuleFunction>(make);
    if (error) error->clear();
    return library;
}

// Load fills either pe_ or handle_, so one of the two releases has something to do. Every instance
// must be closed first, since closing one calls into this code.
ModuleLibrary::~ModuleLibrary() {
    pe_.reset();
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

// Finds which loaded library the address belongs to and compares its handle with this one's.
bool ModuleLibrary::Contains(const void* address) const {
    if (pe_ != nullptr) return pe_->Contains(address);
#ifdef _WIN32
    HMODULE owner = nullptr;
    // The query leaves the reference count alone, so no FreeLibrary has to follow it.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &owner) &&
           reinterpret_cast<void*>(owner) == handle_;
#else
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // RTLD_NOLOAD returns the handle of a library that is already loaded and loads nothing.
    // Success still adds a reference, which the dlclose below gives back; handle_ keeps its own.
    void* owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (owner == nullptr) return false;
    dlclose(owner);
    return owner == handle_;
#endif
}

// The fields are filled from whatever the module wrote, even when the result is false; only an
// answer of exactly 1 counts as success.
bool ModuleLibrary::Identity(ModuleIdentity* identity) const {
    QVModuleProperties properties;
    // Texts the module leaves unset stay null and are then read as empty.
    memset(&properties, 0, sizeof properties);
    int32_t result;
    {
        // No instance takes part in this call, so t_current is left alone and only the thread is
        // prepared.
        pe::PeModule::PrepareThread();
        result = get_properties_(0, &properties);
    }
    identity->name = TextOrEmpty(properties.name);
    identity->id = TextOrEmpty(properties.id);
    identity->about = TextOrEmpty(properties.about);
    identity->sdk_version = properties.sdk_version;
    return result == 1;
}

// ---- Pin descriptions ------------------------------------------------------------------------

std::vector<PinInfo> ReadPins(QVModuleRecord* record) {
    HostSide host_side;
    std::vector<PinInfo> pins;
    for (int32_t i = 0; i < kMaxPins; ++i) {
        QVPinProperties p;
        // Cleared for every pin, so a field the module skips does not keep the previous pin's
        // value.
        memset(&p, 0, sizeof p);
        int32_t answer;
        {
            // Enters again with the instance that is already current: the owner stays the same,
            // but the host's allocation mark is lifted while the module runs. With no current
            // instance, requests are attributed through their record.
            CurrentScope current(t_current);
            answer = record->dispatch(record, OP_GET_PIN_PROPERTIES, i, 0, &p, 0.0f);
        }
        // Stopping at the first 0 makes a pin's position in the list equal to its index, which
        // VariableOf relies on.
        if (answer == 0) break;
        PinInfo info;
        info.index = i;
        info.name = TextOrEmpty(p.name);
        info.direction = p.direction;
        info.datatype = p.datatype;
        info.flags = p.flags;
        info.has_default = p.default_text != nullptr;
        info.default_text = TextOrEmpty(p.default_text);
        info.has_extra = p.extra_text != nullptr;
        info.extra_text = TextOrEmpty(p.extra_text);
        info.value_ptr = p.value_ptr;
        // For other data types the extra text is kept as it is and never marked as a parse error.
        if (info.has_extra) {
            if (p.datatype == DT_CHOICE) {
                info.extra_parse_error = !ParseChoices(info.extra_text, &info.choices);
            } else if (p.datatype == DT_FSAMPLE) {
                info.extra_parse_error = !ParseNumbers(info.extra_text, &info.range);
            }
        }
        pins.push_back(std::move(info));
    }
    return pins;
}

// ---- Instance --------------------------------------------------------------------------------

std::unique_ptr<HostInstance> HostInstance::Create(const ModuleLibrary& library,
                                                   const InstanceOptions& options,
                                                   std::string* error) {
    HostSide host_side;
    std::unique_ptr<HostInstance> instance(new HostInstance);
    instance->library_ = &library;
    instance->options_ = options;
    // At least one frame is needed: EnsureBuffer takes an empty vector as not yet allocated, and
    // Render clamps its offset to buffer_frames - 1.
    if (instance->options_.buffer_frames < 1) instance->options_.buffer_frames = 1;
    if (instance->options_.guard_frames < 0) instance->options_.guard_frames = 0;
    // Recording the first 256 requests then needs no reallocation.
    instance->requests_.reserve(256);

    // Callback does not depend on this value to find the instance, so a custom one changes only
    // what the module receives.
    intptr_t host_value =
        options.custom_host_value ? options.host_value : reinterpret_cast<intptr_t>(instance.get());
    QVModuleRecord* record = nullptr;
    {
        // The module may already send requests from inside makeModule. They are recorded in this
        // instance, though pins_ is still empty, so a pin count request gets 0 unless the options
        // set a count.
        CurrentScope current(instance.get());
        record = library.MakeModule()(0, QV_MODULE_TYPE_PROCESS,
                                      options.null_callback ? nullptr : &HostInstance::Callback,
                                      host_value);
    }
    if (record == nullptr) {
        if (error) *error = library.Path() + ": makeModule(0, 1) returned null";
        return nullptr;
    }
    instance->record_ = record;
    // Has to follow makeModule, which supplies the key; until then t_current alone identifies the
    // instance.
    Register(record, instance.get());
    {
        // ReadPins takes its owner from t_current, so the instance must be current around it.
        CurrentScope current(instance.get());
        instance->pins_ = ReadPins(record);
    }
    // Without this option, Open does the binding.
    if (options.bind_pins) instance->BindPins();
    if (error) error->clear();
    return instance;
}

HostInstance::~HostInstance() {
    if (!IsClosed()) Close();
}

int32_t HostInstance::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    // After Close there is no module object to call, and the answer is 0.
    if (record_ == nullptr) return 0;
    CurrentScope current(this);
    return record_->dispatch(record_, opcode, index, value, ptr, opt);
}

void HostInstance::Open() {
    if (record_ == nullptr) return;
    // The module's variables must point at buffers before it is opened.
    if (!bound_) BindPins();
    // The rate is sent ahead of OP_OPEN; zero or a negative value means that none is sent.
    if (options_.sample_rate > 0.0f) {
        Dispatch(OP_SET_SAMPLE_RATE, 0, 0, nullptr, options_.sample_rate);
    }
    Dispatch(OP_OPEN);
}

int32_t HostInstance::Close() {
    if (record_ == nullptr) return 0;
    QVModuleRecord* record = record_;
    // The record stays registered and record_ stays set during this call, so requests the module
    // makes while closing still reach the instance.
    int32_t result = Dispatch(OP_CLOSE);
    // The record is gone with the object; only its address is used from here on.
    Unregister(record);
    // Turns later calls to Dispatch, Process, SendEvent and Close into no-ops.
    record_ = nullptr;
    return result;
}

int32_t HostInstance::PinIndex(const std::string& name) const {
    // With duplicate names the lowest index wins; -1 means that no pin matches.
    for (const PinInfo& pin : pins_) {
        if (pin.name == name) return pin.index;
    }
    return -1;
}

int32_t HostInstance::OutPin() const {
    for (const PinInfo& pin : pins_) {
        // The first audio output is the one Render records.
        if (pin.direction == DIR_OUT && pin.datatype == DT_FSAMPLE) return pin.index;
    }
    return -1;
}

// Allocates on first use. The index must not be negative; the public callers check it. With 2
// guard frames and 4 buffer frames the vector holds 8 floats: guards at 0, 1, 6 and 7, audio at 2
// to 5.
std::vector<float>& HostInstance::EnsureBuffer(int32_t index) {
    HostSide host_side;
    // Growing the outer vector moves the inner ones but not their samples, so a float* already
    // given to the module stays valid. A reference to an inner vector does not.
    if (static_cast<size_t>(index) >= buffers_.size()) buffers_.resize(index + 1);
    std::vector<float>& raw = buffers_[index];
    if (raw.empty()) {
        float guard;
        // The guard is defined by its bits, so it is copied as bytes here and compared as bits in
        // GuardsIntact, never as a float value.
        memcpy(&guard, &kGuardBits, sizeof guard);
        const size_t g = static_cast<size_t>(options_.guard_frames);
        raw.assign(g + static_cast<size_t>(options_.buffer_frames) + g, 0.0f);
        std::fill(raw.begin(), raw.begin() + g, guard);
        std::fill(raw.end() - g, raw.end(), guard);
    }
    return raw;
}

float* HostInstance::Buffer(int32_t index) {
    // A request may carry any index, so out-of-range ones get null before anything is allocated.
    if (index < 0 || index >= kMaxPins) return nullptr;
    // Skips the front guard, so index 0 is the first audio frame.
    return EnsureBuffer(index).data() + options_.guard_frames;
}

std::vector<float>& HostInstance::RawBuffer(int32_t index) {
    static std::vector<float> none;
    if (index < 0 || index >= kMaxPins) return none;
    return EnsureBuffer(index);
}

bool HostInstance::GuardsIntact(int32_t index) const {
    // A pin without a buffer has no guards to damage and counts as intact.
    if (index < 0 || static_cast<size_t>(index) >= buffers_.size()) return true;
    const std::vector<float>& raw = buffers_[index];
    if (raw.empty()) return true;
    const size_t g = static_cast<size_t>(options_.guard_frames);
    // Walks inwards from both ends: with 8 floats and 2 guards it checks 0 and 7, then 1 and 6.
    for (size_t k = 0; k < g; ++k) {
        uint32_t before, after;
        memcpy(&before, &raw[k], sizeof before);
        memcpy(&after, &raw[raw.size() - 1 - k], sizeof after);
        if (before != kGuardBits || after != kGuardBits) return false;
    }
    return true;
}

bool HostInstance::AllGuardsIntact() const {
    for (size_t i = 0; i < buffers_.size(); ++i) {
        if (!GuardsIntact(static_cast<int32_t>(i))) return false;
    }
    return true;
}

void* HostInstance::VariableOf(int32_t index, int32_t datatype) const {
    if (index < 0 || static_cast<size_t>(index) >= pins_.size()) return nullptr;
    const PinInfo& pin = pins_[index];
    // The data type fixes the variable's width, so a mismatch yields null and the setters then
    // write nothing. The pointer leads into the module object and may be used only until Close.
    if (pin.datatype != datatype) return nullptr;
    return pin.value_ptr;
}

void HostInstance::SetChoice(int32_t index, int16_t value) {
    void* variable = VariableOf(index, DT_CHOICE);
    // A choice variable is 2 bytes wide, a flag 1 and a word 4; copying bytes makes no demand on
    // alignment.
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::SetFlag(int32_t index, uint8_t value) {
    void* variable = VariableOf(index, DT_FLAG);
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::SetWord32(int32_t index, uint32_t value) {
    void* variable = VariableOf(index, DT_WORD32);
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::FillPin(int32_t index, float value) {
    float* buffer = Buffer(index);
    // Covers the audio frames alone, so the guards keep their pattern.
    if (buffer != nullptr) std::fill(buffer, buffer + options_.buffer_frames, value);
}

void HostInstance::BindPins() {
    HostSide host_side;
    // Keeps Open from binding a second time, which would put settings changed in the meantime back
    // to their defaults.
    bound_ = true;
    for (const PinInfo& pin : pins_) {
        if (pin.value_ptr == nullptr) continue;
        double number = 0.0;
        // A missing default or one that is not a number leaves numeric false, and each case below
        // then has its own fallback.
        const bool numeric = pin.has_default && ParseNumber(pin.default_text, &number);
        switch (pin.datatype) {
            case DT_FSAMPLE: {
                float* buffer = Buffer(pin.index);
                if (pin.direction == DIR_IN && numeric) {
                    // The default text is divided by ten to get the sample value, so "5" fills the
                    // buffer with 0.5. Outputs and inputs without a numeric default keep the zeros
                    // from allocation.
                    FillPin(pin.index, static_cast<float>(number / 10.0));
                }
                // Written byte-wise: the variable is a float* inside the module object.
                memcpy(pin.value_ptr, &buffer, sizeof buffer);
                break;
            }
            case DT_CHOICE: {
                int16_t value = 0;
                if (numeric) {
                    // Drops the fraction, so "2.7" selects 2.
                    value = static_cast<int16_t>(static_cast<int32_t>(number));
                } else if (!pin.choices.empty()) {
                    // Takes the value of the first listed choice, not its position: "on=1,off=0"
                    // starts at 1.
                    value = static_cast<int16_t>(pin.choices.front().value);
                }
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            case DT_FLAG: {
                uint8_t value = numeric ? static_cast<uint8_t>(static_cast<int32_t>(number)) : 0;
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            case DT_WORD32: {
                // Going through 64 bits keeps defaults above 2^31-1, such as 4294967295, and turns
                // "-1" into all bits set.
                uint32_t value = numeric ? static_cast<uint32_t>(static_cast<int64_t>(number)) : 0;
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            default:
                break;  // width unknown: not touched
        }
    }
}

// ---- Requests --------------------------------------------------------------------------------

intptr_t QV_CDECL QV_HOST_ENTRY HostInstance::Callback(QVModuleRecord* record, int32_t opcode,
                                                       int32_t index, int32_t value, void* ptr,
                                                       float opt) {
    HostSide host_side;
    // The running call is asked first because the record may be null or wrong; the registry serves
    // threads on which no call is in progress.
    HostInstance* self = t_current;
    if (self == nullptr) self = Lookup(record);
    if (self == nullptr) {
        g_unattributed.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    HostRequest request;
    request.record = record;
    request.opcode = opcode;
    request.index = index;
    request.value = value;
    request.ptr = reinterpret_cast<intptr_t>(ptr);
    request.opt = opt;
    // Recorded before it is answered, so requests that end up with 0 appear in the list too.
    self->requests_.push_back(request);
    intptr_t answer = 0;
    // The override decides by returning true; otherwise its answer is dropped and the standard one
    // is used.
    if (self->answer_override && self->answer_override(request, &answer)) return answer;
    return self->Answer(request);
}

intptr_t HostInstance::Answer(const HostRequest& request) {
    switch (request.opcode) {
        // A negative pin_count option means the number of pins read; zero or more is reported as
        // given.
        case HOST_PIN_COUNT:
            return options_.pin_count >= 0 ? options_.pin_count
                                           : static_cast<intptr_t>(pins_.size());
        case HOST_SAMPLE_CLOCK:
            return static_cast<intptr_t>(clock_);
        // Allocates the buffer if the pin has none yet; a refused index gives null, which reads as
        // 0.
        case HOST_PIN_BUFFER:
            return reinterpret_cast<intptr_t>(Buffer(request.index));
        default:
            return 0;
    }
}

size_t HostInstance::CountRequests(int32_t opcode) const {
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [opcode](const HostRequest& r) { return r.opcode == opcode; }));
}

// One count for the whole process, since these requests could not be tied to an instance.
size_t HostInstance::UnattributedRequests() {
    return g_unattributed.load(std::memory_order_relaxed);
}

// ---- Processing and events -------------------------------------------------------------------

void HostInstance::Process(int32_t buffer_offset, int32_t sample_frames) {
    if (record_ == nullptr) return;
    {
        CurrentScope current(this);
        record_->process(record_->object, buffer_offset, sample_frames);
    }
    // Advanced after the call, so a clock request made during processing gets the time of the
    // block's first frame. The 32-bit count wraps around.
    if (sample_frames > 0) clock_ += static_cast<uint32_t>(sample_frames);
}

void HostInstance::SendEvent(const QVEvent& event) {
    if (record_ == nullptr) return;
    CurrentScope current(this);
    record_->event(record_->object, &event);
}

void HostInstance::QueueEvent(const QVEvent& event) {
    HostSide host_side;
    // upper_bound places the event behind those with the same time stamp, so events for one frame
    // go out in the order they were queued.
    auto later = std::upper_bound(
        queued_.begin(), queued_.end(), event,
        [](const QVEvent& a, const QVEvent& b) { return a.time_stamp < b.time_stamp; });
    queued_.insert(later, event);
}

std::vector<float> HostInstance::Render(const std::vector<std::vector<float>>& inputs,
                                        int32_t frames, int32_t block, int32_t buffer_offset) {
    // Renders in blocks of at most block frames, cut shorter so that each event is sent right
    // before its frame. Without an audio output the module still runs, but the result is empty.
    HostSide host_side;
    std::vector<float> out;
    const int32_t out_pin = OutPin();
    if (out_pin >= 0 && frames > 0) out.reserve(static_cast<size_t>(frames));
    if (buffer_offset < 0) buffer_offset = 0;
    if (buffer_offset >= options_.buffer_frames) buffer_offset = options_.buffer_frames - 1;
    // Keeps offset plus block within the buffer: with 96 frames, offset 90 and block 64, blocks
    // shrink to 6. The lower limit of 1 keeps the loop moving.
    block = std::max(1, std::min(block, options_.buffer_frames - buffer_offset));

    int32_t done = 0;
    while (done < frames && record_ != nullptr) {
        // Events that are due (or overdue) go first; an overdue one is the caller's choice and
        // the module's clock check will say so.
        while (!queued_.empty() && static_cast<int32_t>(queued_.front().time_stamp - clock_) <= 0) {
            // The signed difference in the loop test survives clock wraparound: stamp 5 at clock
            // 4294967290 is 11 frames ahead, not overdue. The event is copied and removed before
            // it is sent, so the call does not depend on the queue.
            QVEvent event = queued_.front();
            queued_.erase(queued_.begin());
            SendEvent(event);
        }
        int32_t n = std::min(block, frames - done);
        if (!queued_.empty()) {
            // Due events are gone by now, so this is at least 1. At clock 100 with an event at 130
            // and a block of 64, this block gets 30 frames and the event opens the next one.
            uint32_t until = queued_.front().time_stamp - clock_;
            if (until < static_cast<uint32_t>(n)) n = static_cast<int32_t>(until);
        }
        for (size_t pin = 0; pin < inputs.size(); ++pin) {
            const std::vector<float>& signal = inputs[pin];
            // The position in inputs is the pin index. An empty signal leaves the buffer alone, so
            // a default filled in by BindPins stays in effect.
            if (signal.empty()) continue;
            float* buffer = Buffer(static_cast<int32_t>(pin));
            if (buffer == nullptr) continue;
            for (int32_t k = 0; k < n; ++k) {
                size_t at = static_cast<size_t>(done + k);
                // A signal shorter than the rendering continues as silence.
                buffer[buffer_offset + k] = at < signal.size() ? signal[at] : 0.0f;
            }
        }
        Process(buffer_offset, n);
        if (out_pin >= 0) {
            const float* buffer = Buffer(out_pin);
            // Must be copied before the next pass, which uses the same stretch of the buffer
            // again.
            out.insert(out.end(), buffer + buffer_offset, buffer + buffer_offset + n);
        }
        done += n;
    }
    return out;
}

// ---- Standard error capture ------------------------------------------------------------------

StderrCapture::StderrCapture() {
    // Sends text already buffered to the real standard error, so it does not end up in the
    // capture.
    fflush(stderr);
#ifdef _WIN32
    char name[L_tmpnam];
    if (tmpnam(name) == nullptr) return;
    // _O_TEMPORARY deletes the file when its last descriptor is closed.
    file_fd_ = _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, 0600);
    if (file_fd_ < 0) return;
    // Keeps the real standard error reachable, so that Text can put it back.
    saved_fd_ = _dup(2);
    if (saved_fd_ < 0 || _dup2(file_fd_, 2) != 0) {
        if (saved_fd_ >= 0) _close(saved_fd_);
        _close(file_fd_);
        // A negative saved_fd_ tells Text that nothing was redirected, and it returns an empty
        // text.
        saved_fd_ = file_fd_ = -1;
    }
#else
    const char* dir = getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvhost-stderr-XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    file_fd_ = mkstemp(name.data());
    if (file_fd_ < 0) return;
    unlink(name.data());  // gone once closed, whatever happens to the test
    saved_fd_ = dup(2);
    // Redirecting descriptor 2 itself also catches output that bypasses this program's stderr
    // stream.
    if (saved_fd_ < 0 || dup2(file_fd_, 2) < 0) {
        if (saved_fd_ >= 0) close(saved_fd_);
        close(file_fd_);
        saved_fd_ = file_fd_ = -1;
    }
#endif
}

StderrCapture::~StderrCapture() {
    // Restores standard error if nobody asked for the text.
    Text();
}

// Ends the capture on the first call; later calls return the same text.
std::string StderrCapture::Text() {
    if (done_) return text_;
    done_ = true;
    // Must come before descriptor 2 is restored, or buffered text would go to the real standard
    // error.
    fflush(stderr);
    if (saved_fd_ < 0) return text_;
#ifdef _WIN32
    _dup2(saved_fd_, 2);
    _close(saved_fd_);
    _lseek(file_fd_, 0, SEEK_SET);
    char chunk[4096];
    int n;
    while ((n = _read(file_fd_, chunk, sizeof chunk)) > 0) text_.append(chunk, n);
    _close(file_fd_);
#else
    dup2(saved_fd_, 2);
    close(saved_fd_);
    // The duplicated descriptors share one file position, which the captured writes left at the
    // end.
    lseek(file_fd_, 0, SEEK_SET);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(file_fd_, chunk, sizeof chunk);
        // An interrupted read has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text_.append(chunk, static_cast<size_t>(n));
    }
    close(file_fd_);
#endif
    saved_fd_ = file_fd_ = -1;
    return text_;
}

}  // namespace testhost
