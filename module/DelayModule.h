// Tapweave2: a short multi-tap delay with feedback, a moving-average damping low-pass and
// 1-16x oversampling, as a module of the host kit.
//
// ---- How the signal moves --------------------------------------------------------------------
//
// Everything runs in sub-steps: `oversample` of them per host sample, so the lines run at
// oversample x the host's rate and a moving tap glides in fractions of a sample. In each one:
//
//   1. Tap lengths. A changed L value moves its tap along a straight line from the previous
//      sample's value to this one's across the sample's sub-steps (converted from inches or ms,
//      truncated); a steady one is not converted again.
//   2. Read and clear. The cell at `writeIndex` is read and set to 0. Despite its name,
//      `writeIndex` is the read position: nothing is written there, the taps write ahead of it.
//   3. Damp. The read-out goes through the averager (a moving average held as a leaky running
//      sum). It sits on the read-out, before the split into "Out" and feedback, so it damps the
//      first echo as well as the recirculated ones. Its window is avgSize x Damping + oversample
//      sub-steps: the `+ oversample` term keeps it at least one host sample long, which makes it
//      also the boxcar that decimates the sub-steps to the host's rate (only the last sub-step's
//      output reaches "Out"; there is no other decimation filter).
//   4. Write ahead. Each active tap (Mix > 0) adds its value, input plus fed-back read-out,
//      into the cell `tapLength` sub-steps ahead, where the read position meets it that many
//      sub-steps later. A tap that grows fills every cell it passes over with the value; one that
//      shrinks writes nothing until the read position catches up (`fillPos` tracks how far it has
//      written), so every cell passing the read position gets exactly one value per tap. A value
//      written at offset 0 goes straight to "Out", whose cell was read already.
//   5. The read position moves on by one cell.
//
// Multitap mode ("Mode" 0): one line, one averager, three taps that each carry the whole
// feedback term times 0.333. Independent mode: three lines, each with its own averager,
// feedback loop and tap; "Out" is the sum of the active lines' read-outs, and a line whose Mix
// is 0 or less stands still.
//
// Where the choices left open by the rules are settled:
//   a. First sizing before the host writes "Oversample": `oversample` starts at the pin's
//      default, 1 (Open, ResetDelay).
//   b. A host that holds no "Out" pin gets no running announcement (Open).
//   c. A buffer size that is not a number, below 1, beyond an int32 count or a size_t byte
//      count is an allocation failure: noise output (ResetDelay, BufferCount).
//   d. An averager window too long for the history is clamped to avgSize - 1, so the running
//      update always finds the value leaving the window (WindowFromLength).
//   e. A factor below 1 runs no sub-step and puts out +0 (the general path).
//   f. An L value whose length leaves the int32 range becomes lineSize - 1; a NaN keeps the
//      length; lengths of lineSize or more wrap around the line (TapLengthFromSamples).
//   g. The noise comes from a 15-bit generator of the instance's own, seeded per instance, with
//      no thread-local state and no lock (NextNoise15).
// Beyond the rules: nothing a line or an averager stores is ever a NaN, an infinity or a
// lasting subnormal (DelayDsp.h, "What is stored"), and silence on empty lines only moves the
// positions (the quiet path, docs/silence.md).
//
// The processing itself (the general path, which states every rule, in DelayPaths.cpp, and the
// fast paths that take the cases they can settle ahead, in DelayModuleFast.cpp) is declared in
// DelayPaths.h, the module's private header; the arithmetic of a sub-step is DelaySubSteps.h's,
// the numbers DelayDsp.h's.
#ifndef TAPWEAVE_DELAY_MODULE_H
#define TAPWEAVE_DELAY_MODULE_H

#include <stdint.h>

#include "QVModule_base.h"

namespace tapweave {

class DelayModuleAccess;
struct DelayPaths;

/// The delay module. The host writes the pin variables through the addresses the pin
/// descriptions give; everything else belongs to the instance.
///
/// Pin values arrive at a tenth of the host's scale (the host's "10" is 1.0):
/// - "In": audio, one float per sample.
/// - "L1".."L3": tap lengths; host scale 1..6160 inches ("Scale" inches) or 1..1000 ms
///   ("Scale" millisec); 6160 inches or 1000 ms is one second, the span of the lines.
/// - "Mix1".."Mix3": tap levels, host 10 = unity; 0 or less switches the tap off.
/// - "Feedback": host 0..1, loop gain 0..1.
/// - "Damping": host 0..10; the averager window is avgSize x Damping + oversample sub-steps.
/// - "Oversample": choice 1, 2, 4, 8 or 16 sub-steps per sample; a change rebuilds the buffers.
/// - "Polarity" 0 normal / other invert; "Mode" 0 multitap / other independent; "Scale" 0
///   inches / other millisec.
class DelayModule : public QVModule_base {
public:
    DelayModule(HostCallback callback, intptr_t host_value);
    /// Releases nothing: the buffers go in Close, the pins with the base.
    ~DelayModule() override;

    /// Identity of the module: name, identifier, about text. Needs no instance.
    static bool GetModuleProperties(QVModuleProperties* properties);

    void OnPinStatus(QVPin* pin) override;
    /// Captures the sample rate, sizes the buffers, selects ProcessBlock, creates the pins
    /// and announces "Out" as running.
    void Open() override;
    /// Releases the six buffers.
    void Close() override;
    bool GetPinProperties(int32_t index, QVPinProperties* properties) override;

    /// The process entry: `object` is the record's object. Processes samples buffer_offset to
    /// buffer_offset + sample_frames - 1 of every pin buffer. Allocates only when "Oversample"
    /// changed (the buffer rebuild).
    static void QV_CDECL ProcessBlock(void* object, int32_t buffer_offset, int32_t sample_frames);

private:
    friend class DelayModuleAccess;
    friend struct DelayPaths;

    /// Sizes, allocates and clears the three lines and histories for the current factor and
    /// resets every position; an allocation that fails switches to noise output.
    void ResetDelay();
    /// Replaces the buffer in `slot` by a zeroed line of oversample x sampleRate + 1 floats.
    /// Returns the count, or 0 when it could not be allocated (the slot is then null).
    int32_t AllocLine(float** slot);
    /// As AllocLine, for an averager history of oversample x sampleRate / 441 + 1 floats.
    int32_t AllocHistory(float** slot);
    int32_t AllocBuffer(float** slot, double floats);

    /// One step of averager `set` on the fields themselves: stores `delayed` in its history
    /// and returns the mean of the last `window` values (in double, not yet stored).
    double AverageStep(float delayed, int32_t window, int32_t set);

    // ---- Pin variables: written by the host through value_ptr -------------------------------
    float* inBuf = nullptr;
    float* lengthBuf[3] = {nullptr, nullptr, nullptr};
    float* mixBuf[3] = {nullptr, nullptr, nullptr};
    float* feedbackBuf = nullptr;
    float* dampingBuf = nullptr;
    float* outBuf = nullptr;
    int16_t polarity = 0;
    int16_t mode = 0;
    int16_t scale = 0;

    // ---- Taps ------------------------------------------------------------------------------
    int32_t tapLength[3];   ///< current length in sub-steps, never negative
    int32_t fillPos[3];     ///< offset from writeIndex where the tap's next fill begins
    float prevLengthIn[3];  ///< L values of the previous processed sample
    /// The read-and-clear position of the current sub-step (the taps write ahead of it).
    int32_t writeIndex;

    // ---- Lines ---------------------------------------------------------------------------
    float* line[3];
    int32_t lineSize;
    float sampleRate;

    // ---- Damping averagers -----------------------------------------------------------------
    float avgSum[3];
    int32_t avgIndex[3];
    int32_t avgWindow[3];
    int32_t avgSize;
    float* avgHistory[3];

    /// Written by the host ("Oversample"); the pin's default factor until the host writes it,
    /// so an Open before that sizes the buffers for factor 1.
    int16_t oversample = 1;
    int16_t activeOversample;
    bool noiseMode;

    /// The noise generator of this instance (see NextNoise15); seeded at construction.
    uint32_t noiseState_;

    /// True while every cell of the three lines and histories and the three averager sums are
    /// known to be +0: set by a successful reset and by CheckQuiet, cleared by the first sample
    /// that the other paths process.
    bool linesQuiet_ = false;
    /// Sub-steps to run before CheckQuiet looks at the buffers again, after a look that found
    /// them not empty: it keeps the cost of looking in proportion to the work done meanwhile.
    int64_t quietCheckWait_ = 0;
};

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_MODULE_H
