// What lv2_studio needs to host any LV2 plug-in through the LV2 C interface alone: the port
// table read from the bundle's Turtle (lilv), the library's descriptor (dlopen), a host-side
// worker in the manner of the common LV2 hosts (one non-real-time thread that runs the
// plug-ins' work(), responses handed back after run()), one instance with every port
// connected, and a child process with a watchdog, so that each measurement starts from a fresh
// process and a plug-in that hangs is killed instead of stopping the benchmark.
#ifndef TAPWEAVE_BENCH_LV2_RIG_H
#define TAPWEAVE_BENCH_LV2_RIG_H

#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tapweave_bench {

enum class PortKind { AudioIn, AudioOut, ControlIn, ControlOut, Other };

struct PortInfo {
    uint32_t index = 0;
    std::string symbol;
    PortKind kind = PortKind::Other;
    float value = 0.0f;  ///< the Turtle's default (its minimum, else 0, where it has none)
};

/// The plug-in as its bundle describes it, and its library.
struct PluginFacts {
    std::string library;  ///< the shared library; its folder is the bundle
    std::string bundle;   ///< that folder, absolute, with a trailing slash
    std::string uri;
    std::vector<PortInfo> ports;  ///< by index

    /// Reads the port table from the Turtle beside `library`; empty `error` on success.
    static PluginFacts Read(const std::string& library, const std::string& uri, std::string& error);
    /// The index of the port named `symbol`, or -1.
    int PortIndex(const std::string& symbol) const;
};

/// dlopens the library and finds the plug-in's descriptor; null with `error` set on failure.
const LV2_Descriptor* LoadDescriptor(const PluginFacts& facts, std::string& error);

class HostWorker;

/// One plug-in instance's end of the host's worker: its schedule feature and its responses.
class WorkerClient {
public:
    explicit WorkerClient(HostWorker& worker);
    const LV2_Feature* Feature() const { return &feature_; }
    /// Binds the instance; `iface` null when the plug-in has no worker interface.
    void Bind(LV2_Handle handle, const LV2_Worker_Interface* iface);
    /// After run(), on the audio thread: work_response() for each queued response, end_run().
    void DeliverResponses();

private:
    friend class HostWorker;
    static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle handle, uint32_t size,
                                      const void* data);
    static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size,
                                     const void* data);
    void Work(const std::vector<uint8_t>& request);

    HostWorker& worker_;
    LV2_Worker_Schedule schedule_{};
    LV2_Feature feature_{};
    LV2_Handle handle_ = nullptr;
    const LV2_Worker_Interface* iface_ = nullptr;
    std::mutex responses_lock_;
    std::deque<std::vector<uint8_t>> responses_;
};

/// The host's one worker thread (ordinary scheduling), shared by every instance. Requests go
/// into slots taken at construction, so that scheduling work from run() allocates nothing: the
/// host's part of a first run() stays out of the figures.
class HostWorker {
public:
    static constexpr uint32_t kMaxRequest = 4096;  ///< bytes
    static constexpr size_t kSlots = 64;

    HostWorker();
    ~HostWorker();
    HostWorker(const HostWorker&) = delete;
    HostWorker& operator=(const HostWorker&) = delete;
    /// False when the request is too large or every slot is taken.
    bool Post(WorkerClient* client, const void* data, uint32_t size);
    /// Waits until no request is queued or being worked on (before an instance goes away).
    void Drain();

private:
    struct Slot {
        WorkerClient* client = nullptr;
        std::vector<uint8_t> data;  // sized in the constructor; `size` bytes of it are used
        uint32_t size = 0;
    };
    void Loop();
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::vector<Slot> slots_;  // a ring: `count_` requests from `head_` on
    size_t head_ = 0, count_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

/// One instance with every port connected: audio ports to buffers of `max_block` frames,
/// control ports to values that start at the Turtle's defaults, other ports to zeroed memory.
class Instance {
public:
    /// `worker` null: the worker feature is not offered.
    Instance(const PluginFacts& facts, const LV2_Descriptor* descriptor, double rate,
             uint32_t max_block, HostWorker* worker);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool Ok() const { return handle_ != nullptr; }
    void Set(int port, float value) { values_[static_cast<size_t>(port)] = value; }
    float* Input();         ///< the first audio input (null without one)
    const float* Output();  ///< the first audio output (null without one)
    void Activate();
    /// run(), then the worker's responses (as a host delivers them after each cycle).
    void Run(uint32_t frames);
    /// run() alone.
    void RunOnly(uint32_t frames) { descriptor_->run(handle_, frames); }
    void Deactivate();

private:
    const LV2_Descriptor* descriptor_;
    LV2_Handle handle_ = nullptr;
    bool active_ = false;
    std::vector<float> values_;
    std::vector<std::vector<float>> audio_;
    std::vector<std::vector<uint64_t>> other_;
    int in_ = -1, out_ = -1;
    HostWorker* worker_;
    std::unique_ptr<WorkerClient> client_;
};

/// How a measurement in a child process ended.
struct ChildOutcome {
    enum Status { kDone, kHung, kFailed } status = kFailed;
    std::string text;  ///< what the child wrote (kDone)
    std::string why;   ///< kFailed: the exit status or signal
};

/// Runs `body` in a forked child and returns what it wrote; a child still running after
/// `timeout_seconds` is killed (kHung). The parent must have no threads of its own.
ChildOutcome RunInChild(const std::function<std::string()>& body, double timeout_seconds);

/// This process's threads (/proc/self/task) and resident memory in bytes (VmRSS).
int ThreadCount();
double ResidentBytes();
/// Seconds of CPU (user + system) this process has used.
double ProcessCpuSeconds();
double MonotonicSeconds();

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_LV2_RIG_H
