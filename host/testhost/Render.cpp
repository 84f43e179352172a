// Processing a HostInstance: single process calls, events now or queued, and Render, which
// runs blocks of samples through the pin buffers and delivers queued events on time.
#include <algorithm>

#include "HostInstance.h"
#include "HostScopes.h"

namespace testhost {

// Does nothing without a record, and the clock then stays put. clock_ advances only after the call
// returns, so while the module runs it still names the first sample of the block.
void HostInstance::Process(int32_t buffer_offset, int32_t sample_frames) {
    if (record_ == nullptr) return;
    {
        CallScope call(this);
        record_->process(record_->object, buffer_offset, sample_frames);
    }
    if (sample_frames > 0) clock_ += static_cast<uint32_t>(sample_frames);
}

void HostInstance::SendEvent(const QVEvent& event) {
    if (record_ == nullptr) return;
    CallScope call(this);
    record_->event(record_->object, &event);
}

void HostInstance::QueueEvent(const QVEvent& event) {
    HostSide host_side;
    // upper_bound puts an event behind those with an equal stamp, so events for the same sample
    // are delivered in the order they were queued.
    auto later = std::upper_bound(
        queued_.begin(), queued_.end(), event,
        [](const QVEvent& a, const QVEvent& b) { return a.time_stamp < b.time_stamp; });
    queued_.insert(later, event);
}

void HostInstance::DeliverDueEvents() {
    // Events that are due (or overdue) go first; an overdue one is the caller's choice and the
    // module's clock check will say so.
    while (!queued_.empty() && static_cast<int32_t>(queued_.front().time_stamp - clock_) <= 0) {
        // Copied and erased before sending, so the event stays valid and the queue is consistent
        // during the module call.
        QVEvent event = queued_.front();
        queued_.erase(queued_.begin());
        SendEvent(event);
    }
}

// Shortens a block so that the next queued event falls on the first sample of the following one:
// clock_ 100, stamp 130 and n 64 give 30. Due events must be delivered first, since a stamp equal
// to clock_ would give 0 and Render would not advance.
int32_t HostInstance::NextBlockLength(int32_t n) const {
    if (!queued_.empty()) {
        uint32_t until = queued_.front().time_stamp - clock_;
        if (until < static_cast<uint32_t>(n)) n = static_cast<int32_t>(until);
    }
    return n;
}

void HostInstance::CopyInputs(const std::vector<std::vector<float>>& inputs, int32_t done,
                              int32_t n, int32_t buffer_offset) {
    for (size_t pin = 0; pin < inputs.size(); ++pin) {
        const std::vector<float>& signal = inputs[pin];
        // An empty signal leaves that pin's buffer as it is; a short one is padded with zeros.
        if (signal.empty()) continue;
        float* buffer = Buffer(static_cast<int32_t>(pin));
        if (buffer == nullptr) continue;
        for (int32_t k = 0; k < n; ++k) {
            size_t at = static_cast<size_t>(done + k);
            buffer[buffer_offset + k] = at < signal.size() ? signal[at] : 0.0f;
        }
    }
}

std::vector<float> HostInstance::Render(const std::vector<std::vector<float>>& inputs,
                                        int32_t frames, int32_t block, int32_t buffer_offset) {
    HostSide host_side;
    std::vector<float> out;
    const int32_t out_pin = OutPin();
    if (out_pin >= 0 && frames > 0) out.reserve(static_cast<size_t>(frames));
    if (buffer_offset < 0) buffer_offset = 0;
    if (buffer_offset >= options_.buffer_frames) buffer_offset = options_.buffer_frames - 1;
    // Keeps offset plus block within the buffer: 512 buffer frames, offset 500 and block 64 give
    // 12.
    block = std::max(1, std::min(block, options_.buffer_frames - buffer_offset));

    int32_t done = 0;
    while (done < frames && record_ != nullptr) {
        // Runs only before a block, so an event stamped exactly at the end of the render stays
        // queued for the next one.
        DeliverDueEvents();
        const int32_t n = NextBlockLength(std::min(block, frames - done));
        CopyInputs(inputs, done, n, buffer_offset);
        Process(buffer_offset, n);
        if (out_pin >= 0) {
            const float* buffer = Buffer(out_pin);
            out.insert(out.end(), buffer + buffer_offset, buffer + buffer_offset + n);
        }
        done += n;
    }
    return out;
}

}  // namespace testhost
