/*
 * Hosts an LV2 plug-in: reads its ports with lilv, loads its descriptor and runs an instance on
 * buffers the instance owns. PluginFacts and the descriptor come first, and an Instance is built
 * from both. Work the plug-in schedules goes through its WorkerClient into the HostWorker's queue,
 * runs on that worker's thread, and comes back as responses that Instance::Run delivers after the
 * plug-in's run(). The remaining functions run a body in a forked child under a time limit and
 * read the process's threads, memory and clocks.
 */
#include "Lv2Rig.h"

#include <dirent.h>
#include <dlfcn.h>
#include <lilv/lilv.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>

namespace tapweave_bench {
namespace {

// Takes ownership of the node and frees it, so a caller must not use it afterwards. A null node
// gives the fallback.
float NodeFloat(LilvNode* node, float otherwise) {
    const float value = node != nullptr ? lilv_node_as_float(node) : otherwise;
    lilv_node_free(node);
    return value;
}

std::vector<PortInfo> ReadPorts(LilvWorld* world, const LilvPlugin* plugin) {
    LilvNode* audio = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
    LilvNode* control = lilv_new_uri(world, LILV_URI_CONTROL_PORT);
    LilvNode* input = lilv_new_uri(world, LILV_URI_INPUT_PORT);
    std::vector<PortInfo> ports;
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        PortInfo info;
        info.index = i;
        info.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        const bool in = lilv_port_is_a(plugin, port, input);
        if (lilv_port_is_a(plugin, port, audio)) {
            info.kind = in ? PortKind::AudioIn : PortKind::AudioOut;
        } else if (lilv_port_is_a(plugin, port, control)) {
            info.kind = in ? PortKind::ControlIn : PortKind::ControlOut;
        }
        // Lilv hands over new nodes for the range, and leaves null what the plug-in does not
        // state. The maximum is not needed and is freed at once.
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        lilv_node_free(max);
        const float minimum = NodeFloat(min, 0.0f);
        // The start value falls back from the default to the minimum to 0: a port with no default
        // and a minimum of 0.5 starts at 0.5.
        info.value = NodeFloat(def, minimum);
        ports.push_back(info);
    }
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(input);
    return ports;
}

// The URIDs a plug-in may ask for: one table for the process, filled outside run().
LV2_URID MapUri(LV2_URID_Map_Handle, const char* uri) {
    static std::mutex lock;
    static std::map<std::string, LV2_URID> ids;
    std::lock_guard<std::mutex> hold(lock);
    // emplace leaves a known URI's entry alone, so a URI keeps its id: the first gets 1, the
    // second 2, and the first asked again still 1. Counting from 1 keeps clear of 0, which LV2
    // reserves for no URID.
    auto found = ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1));
    return found.first->second;
}

LV2_URID_Map g_map = {nullptr, MapUri};
const LV2_Feature g_map_feature = {LV2_URID__map, &g_map};

}  // namespace

// On failure `error` is set and the facts come back without ports, so callers have to look at
// `error`.
PluginFacts PluginFacts::Read(const std::string& library, const std::string& uri,
                              std::string& error) {
    PluginFacts facts;
    facts.library = library;
    facts.uri = uri;
    char resolved[PATH_MAX];
    if (realpath(library.c_str(), resolved) == nullptr) {
        error = library + ": " + strerror(errno);
        return facts;
    }
    const std::string path = resolved;
    // Keeps the trailing slash, which LV2 asks of a bundle path: "/a/b.lv2/b.so" gives
    // "/a/b.lv2/".
    facts.bundle = path.substr(0, path.rfind('/') + 1);
    LilvWorld* world = lilv_world_new();
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, facts.bundle.c_str());
    lilv_world_load_bundle(world, bundle);
    LilvNode* uri_node = lilv_new_uri(world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri_node);
    if (plugin == nullptr) {
        error = "no plug-in " + uri + " in the bundle " + facts.bundle;
    } else {
        // Has to happen before the world is freed below, because the plug-in belongs to it.
        facts.ports = ReadPorts(world, plugin);
    }
    lilv_node_free(uri_node);
    lilv_node_free(bundle);
    lilv_world_free(world);
    return facts;
}

int PluginFacts::PortIndex(const std::string& symbol) const {
    for (const PortInfo& port : ports) {
        if (port.symbol == symbol) return static_cast<int>(port.index);
    }
    return -1;
}

// The library stays open after a successful return, because the descriptor and its functions live
// inside it. On failure the result is null and `error` says why.
const LV2_Descriptor* LoadDescriptor(const PluginFacts& facts, std::string& error) {
    void* library = dlopen(facts.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    if (entry == nullptr) {
        error = facts.library + " exports no lv2_descriptor";
        return nullptr;
    }
    // A library can hold several plug-ins; by the LV2 contract a null descriptor marks the end of
    // the list.
    for (uint32_t i = 0;; ++i) {
        const LV2_Descriptor* descriptor = entry(i);
        if (descriptor == nullptr) break;
        if (facts.uri == descriptor->URI) return descriptor;
    }
    error = facts.library + " has no descriptor for " + facts.uri;
    return nullptr;
}

// The worker ------------------------------------------------------------------------------

WorkerClient::WorkerClient(HostWorker& worker) : worker_(worker) {
    // The plug-in gets pointers to this object and its members, so it must stay at one address for
    // as long as the plug-in may schedule work.
    schedule_.handle = this;
    schedule_.schedule_work = Schedule;
    feature_.URI = LV2_WORKER__schedule;
    feature_.data = &schedule_;
}

// Separate from the constructor because the feature must exist before instantiate, while the
// handle and the interface are known only after it. A null interface makes Work and
// DeliverResponses return at once.
void WorkerClient::Bind(LV2_Handle handle, const LV2_Worker_Interface* iface) {
    handle_ = handle;
    iface_ = iface;
}

LV2_Worker_Status WorkerClient::Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                         const void* data) {
    auto* client = static_cast<WorkerClient*>(handle);
    // A refused request, too large or with the queue full, is reported to the plug-in as no space;
    // nothing waits for room.
    return client->worker_.Post(client, data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

LV2_Worker_Status WorkerClient::Respond(LV2_Worker_Respond_Handle handle, uint32_t size,
                                        const void* data) {
    auto* client = static_cast<WorkerClient*>(handle);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The plug-in's work() calls this on the worker's thread while another thread may be
    // collecting responses, hence the lock. The bytes are copied because the plug-in's data need
    // not outlive the call.
    std::lock_guard<std::mutex> hold(client->responses_lock_);
    client->responses_.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
}

void WorkerClient::Work(const std::vector<uint8_t>& request) {
    if (iface_ == nullptr || iface_->work == nullptr) return;
    iface_->work(handle_, Respond, this, static_cast<uint32_t>(request.size()), request.data());
}

void WorkerClient::DeliverResponses() {
    if (iface_ == nullptr) return;
    std::deque<std::vector<uint8_t>> ready;
    {
        std::lock_guard<std::mutex> hold(responses_lock_);
        // Swapping keeps the lock short: the plug-in's callbacks run without it, so a response
        // arriving meanwhile is not held up and waits for the next call.
        ready.swap(responses_);
    }
    for (const std::vector<uint8_t>& response : ready) {
        if (iface_->work_response != nullptr) {
            iface_->work_response(handle_, static_cast<uint32_t>(response.size()), response.data());
        }
    }
    // Called even when no response was waiting, since it marks the end of the run cycle, not of a
    // response.
    if (iface_->end_run != nullptr) iface_->end_run(handle_);
}

HostWorker::HostWorker() : slots_(kSlots) {
    // Slots get their full size up front, so Post copies without allocating. The thread starts
    // only after that.
    for (Slot& slot : slots_) slot.data.resize(kMaxRequest);
    thread_ = std::thread([this] { Loop(); });
}

HostWorker::~HostWorker() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock so that the worker cannot miss it between testing and waiting. Loop
        // tests stop_ first, so requests still queued are dropped, while one already running is
        // finished before the join.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool HostWorker::Post(WorkerClient* client, const void* data, uint32_t size) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (size > kMaxRequest || count_ == slots_.size()) return false;
        // The first free slot follows the queued ones around the ring: with 8 slots, head 6 and 3
        // queued, it is 9 % 8 = 1.
        Slot& slot = slots_[(head_ + count_) % slots_.size()];
        slot.client = client;
        slot.size = size;
        memcpy(slot.data.data(), data, size);
        ++count_;
    }
    wake_.notify_one();
    return true;
}

void HostWorker::Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    // Both tests are needed: Loop lowers count_ before it runs the request, so count_ alone would
    // be 0 while work is still going on. The wait covers the requests of all clients of this
    // worker.
    idle_.wait(hold, [this] { return count_ == 0 && !busy_; });
}

void HostWorker::Loop() {
    std::vector<uint8_t> request(kMaxRequest);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || count_ > 0; });
        if (stop_) return;
        Slot& slot = slots_[head_];
        WorkerClient* client = slot.client;
        // Copied out because the slot may be filled again as soon as count_ drops and the lock is
        // released.
        request.assign(slot.data.begin(), slot.data.begin() + slot.size);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        busy_ = true;
        // Work runs without the lock, so Post can go on queueing meanwhile, even from inside the
        // plug-in's work().
        hold.unlock();
        client->Work(request);
        hold.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

// The instance ----------------------------------------------------------------------------

Instance::Instance(const PluginFacts& facts, const LV2_Descriptor* descriptor, double rate,
                   uint32_t max_block, HostWorker* worker)
    : descriptor_(descriptor), worker_(worker) {
    std::vector<const LV2_Feature*> features = {&g_map_feature};
    if (worker != nullptr) {
        client_.reset(new WorkerClient(*worker));
        features.push_back(client_->Feature());
    }
    // LV2 expects the feature list to end with a null pointer.
    features.push_back(nullptr);
    handle_ = descriptor->instantiate(descriptor, rate, facts.bundle.c_str(), features.data());
    // The destructor also returns early on a null handle, so a failed instance is never cleaned up
    // through the plug-in.
    if (handle_ == nullptr) return;
    // Sized once, before addresses are handed out: the plug-in keeps the pointers from
    // connect_port, and a later resize would leave them dangling.
    values_.resize(facts.ports.size());
    audio_.resize(facts.ports.size());
    other_.resize(facts.ports.size());
    for (const PortInfo& port : facts.ports) {
        void* data = nullptr;
        if (port.kind == PortKind::AudioIn || port.kind == PortKind::AudioOut) {
            audio_[port.index].assign(max_block, 0.0f);
            data = audio_[port.index].data();
            int& first = port.kind == PortKind::AudioIn ? in_ : out_;
            // Only the first audio port in each direction is remembered: with inputs at ports 0
            // and 1, Input() gives port 0. The others are still connected to buffers of their own.
            if (first < 0) first = static_cast<int>(port.index);
        } else if (port.kind == PortKind::Other) {
            other_[port.index].assign(1024, 0);  // an empty atom, room to write into
            data = other_[port.index].data();
        } else {
            values_[port.index] = port.value;
            data = &values_[port.index];
        }
        descriptor->connect_port(handle_, port.index, data);
    }
    if (client_ != nullptr) {
        const void* iface = descriptor->extension_data != nullptr
                                ? descriptor->extension_data(LV2_WORKER__interface)
                                : nullptr;
        client_->Bind(handle_, static_cast<const LV2_Worker_Interface*>(iface));
    }
}

Instance::~Instance() {
    if (handle_ == nullptr) return;
    // No work() may run beside deactivate() or cleanup() (a response still queued is dropped,
    // as a host that closes a plug-in does).
    if (worker_ != nullptr) worker_->Drain();
    // Returns at once if the instance is not active; otherwise it puts deactivate before cleanup,
    // as LV2 requires.
    Deactivate();
    descriptor_->cleanup(handle_);
}

float* Instance::Input() {
    return in_ >= 0 ? audio_[static_cast<size_t>(in_)].data() : nullptr;
}

const float* Instance::Output() {
    return out_ >= 0 ? audio_[static_cast<size_t>(out_)].data() : nullptr;
}

void Instance::Activate() {
    if (descriptor_->activate != nullptr) descriptor_->activate(handle_);
    active_ = true;
}

// `frames` must not exceed the max_block given at construction, the length of each audio buffer.
// Responses are delivered on the calling thread, right after run().
void Instance::Run(uint32_t frames) {
    descriptor_->run(handle_, frames);
    if (client_ != nullptr) client_->DeliverResponses();
}

void Instance::Deactivate() {
    if (!active_) return;
    if (descriptor_->deactivate != nullptr) descriptor_->deactivate(handle_);
    active_ = false;
}

// Processes -------------------------------------------------------------------------------

ChildOutcome RunInChild(const std::function<std::string()>& body, double timeout_seconds) {
    ChildOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        outcome.why = std::string("pipe: ") + strerror(errno);
        return outcome;
    }
    // Text still buffered would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = body();
        size_t done = 0;
        // A write may take only part of the text, so it goes on from where the last one stopped.
        while (done < text.size()) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) _exit(3);
            done += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // parent.
        _exit(0);
    }
    // The parent must give up its own write end, or the read below would never see the end of the
    // pipe.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        outcome.why = std::string("fork: ") + strerror(errno);
        return outcome;
    }
    const double deadline = MonotonicSeconds() + timeout_seconds;
    bool ended = false;
    char buffer[4096];
    for (;;) {
        const double left = deadline - MonotonicSeconds();
        if (left <= 0) break;
        struct pollfd wait = {fds[0], POLLIN, 0};
        // The added millisecond keeps a short rest from becoming a zero timeout: 0.0004 s gives 0
        // + 1 = 1 ms. A timeout or an interrupted poll goes back to the deadline test.
        if (poll(&wait, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        // Reading while the child runs keeps it from blocking on a full pipe when its text is
        // long.
        outcome.text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Must come before waitpid, which would otherwise wait for a hung child without limit.
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) {
        outcome.status = ChildOutcome::kHung;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.status = ChildOutcome::kDone;
    } else {
        outcome.why = WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
}

int ThreadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Each thread has an entry named by its number; the test skips "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

double ResidentBytes() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1.0;
    char line[256];
    double kib = -1.0;
    while (fgets(line, sizeof line, status) != nullptr) {
        // strtod skips the blanks and stops at the unit: "VmRSS: 2048 kB" gives 2048, returned as
        // 2097152 bytes. A negative result means the value was not found.
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtod(line + 6, nullptr);
    }
    fclose(status);
    return kib * 1024.0;
}

double ProcessCpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + 1e-6 * t.tv_usec; };
    // User and system time of all the process's threads, so a worker's time counts too; child
    // processes are not included.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double MonotonicSeconds() {
    struct timespec t;
    // The monotonic clock is not moved by setting the system time. Its start is arbitrary, so only
    // differences mean something.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace tapweave_bench
