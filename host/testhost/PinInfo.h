// Pin descriptions: what OP_GET_PIN_PROPERTIES answers for each pin, with its texts copied and
// parsed by the pin rules (PinRules.h), and ReadPins, which asks a fresh instance for all of them.
#ifndef QV_HOST_PININFO_H
#define QV_HOST_PININFO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "QVTypes.h"

namespace testhost {

/// One item of a DT_CHOICE pin's choice list ("label=value"), its label copied.
struct Choice {
    std::string label;
    int32_t value = 0;
};

/// A text the module handed over, copied; null reads as empty.
std::string TextOrEmpty(const char* text);

/// Upper bound for pin indexes the host serves, so that a module answering every query (or
/// asking for a buffer of pin 2^31-1) cannot make the host allocate without end.
constexpr int32_t kMaxPins = 4096;

/// A pin description as read through OP_GET_PIN_PROPERTIES, with its texts copied and parsed.
struct PinInfo {
    int32_t index = 0;
    std::string name;
    int32_t direction = 0;
    int32_t datatype = 0;
    int32_t flags = 0;
    bool has_default = false;  ///< default_text was non-null
    std::string default_text;
    bool has_extra = false;  ///< extra_text was non-null
    std::string extra_text;
    void* value_ptr = nullptr;       ///< as the module gave it (for the instance that was asked)
    std::vector<Choice> choices;     ///< parsed extra_text of a DT_CHOICE pin
    std::vector<double> range;       ///< every number of a DT_FSAMPLE pin's extra_text
    bool extra_parse_error = false;  ///< extra_text present but not parseable for its type
};

/// The module's answer `p` for pin `index`, its texts copied and its extra text parsed by the
/// pin rules: the choices of a DT_CHOICE pin, every number of a DT_FSAMPLE pin's list.
PinInfo PinInfoOf(int32_t index, const QVPinProperties& p);

/// Reads the pin descriptions of a fresh, unopened instance: OP_GET_PIN_PROPERTIES for 0, 1, 2,
/// ... until the module answers 0 (each query from a zeroed record), at most kMaxPins. Call it
/// from the thread that drives the instance; the result is a copy that owns its texts.
std::vector<PinInfo> ReadPins(QVModuleRecord* record);

}  // namespace testhost

#endif  // QV_HOST_PININFO_H
