// Events: every kind a host may send, on time and with wrong time stamps.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Checks.h"
#include "Partition.h"

namespace qvhost::validate {

namespace {

/// What this child has written to standard error so far (the sandbox sends it to a file).
std::string StderrSoFar() {
    fflush(stderr);
    struct stat st;
    if (fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::string text(static_cast<size_t>(std::min<off_t>(st.st_size, 1 << 20)), '\0');
    const ssize_t n = pread(2, &text[0], text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

/// A time stamp other than the sample clock `clock`: just off it, far off it, or at either end
/// of the range.
uint32_t WrongStamp(uint32_t clock, Random& rng) {
    switch (rng.Int(0, 5)) {
        case 0:
            return clock + 1;
        case 1:
            return clock - 1;
        case 2:
            return clock + 100000;
        case 3:
            return clock == 0 ? 1u : 0u;
        case 4:
            return 0xFFFFFFFFu;
        default:
            return clock - 4096;
    }
}

/// What an events check reports when it passes; with wrong time stamps, how many lines the
/// module wrote to standard error since `stderr_before`.
std::string EventsSummary(int delivered, bool wrong_time, size_t stderr_before) {
    std::string summary = std::to_string(delivered) + " events";
    if (wrong_time) {
        const size_t reports = Lines(StderrSoFar()) - stderr_before;
        summary += " with wrong time stamps; the module wrote " + std::to_string(reports) +
                   " line" + (reports == 1 ? "" : "s") + " to standard error";
    } else {
        summary += " on time: pin statuses, data and unknown types";
    }
    return summary;
}

/// events.delivery (`wrong_time` false) and events.timestamps: every pin through every status,
/// then events of every kind at random between process calls of random sizes.
void Events(Context& context, const char* name, Random& rng, bool wrong_time) {
    const PinModel& model = context.model;
    RigSetup setup = At44100(512);
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    const int64_t frames = context.plan.event_frames;
    Signals signals = NormalSignals(model, rng, frames);
    const size_t stderr_before = Lines(StderrSoFar());
    const int32_t pins = model.Count();
    int delivered = 0;

    auto stamp = [&]() -> uint32_t {
        const uint32_t clock = rig->Instance().Clock();
        return wrong_time ? WrongStamp(clock, rng) : clock;
    };
    auto send = [&](int32_t type, int32_t value1, int32_t value2, intptr_t pointer) {
        QVEvent e{};
        e.time_stamp = stamp();
        e.type = type;
        e.value1 = value1;
        e.value2 = value2;
        e.pointer = pointer;
        rig->Event(e);
        ++delivered;
    };

    // Every pin through every status once, then events at random between calls. Run-method
    // events are never sent: their pointer is a code address only the module itself knows.
    for (int32_t pin = 0; pin < pins; ++pin) {
        for (int32_t status : {PIN_STATIC, PIN_ONE_SHOT, PIN_RUNNING})
            send(EVT_PIN_STATUS, status, 0, pin);
    }
    const int32_t unknown_types[] = {1, 3, 4, 20, 22, 99, -1};
    for (int64_t pos = 0; pos < frames;) {
        const int64_t count = rng.Int(0, 3);
        for (int64_t k = 0; k < count; ++k) {
            switch (rng.Int(0, 2)) {
                case 0:
                    send(EVT_PIN_STATUS, static_cast<int32_t>(rng.Int(0, 2)), 0,
                         rng.Int(0, pins - 1));
                    break;
                case 1:
                    send(EVT_DATA, static_cast<int32_t>(rng.Next()),
                         static_cast<int32_t>(rng.Next()),
                         static_cast<intptr_t>(rng.Int(0, pins - 1)));
                    break;
                default:
                    send(unknown_types[rng.Int(0, 6)], static_cast<int32_t>(rng.Next()),
                         static_cast<int32_t>(rng.Next()), 0);
                    break;
            }
        }
        const BlockCall call = RandomBlock(rng, frames - pos, {1, 512, 512});
        rig->Block(signals, pos, call.frames, call.offset, nullptr);
        pos += call.frames;
    }
    rig->Close();
    Conclude(context, name, {}, EventsSummary(delivered, wrong_time, stderr_before));
}

void EventsOnTime(Context& context, const char* name, Random& rng) {
    Events(context, name, rng, false);
}
void EventsWrongTime(Context& context, const char* name, Random& rng) {
    Events(context, name, rng, true);
}

}  // namespace

void AddEventsChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(RenderingCheck("events.delivery", 1, EventsOnTime));
    checks->push_back(RenderingCheck("events.timestamps", 1, EventsWrongTime));
}

}  // namespace qvhost::validate
