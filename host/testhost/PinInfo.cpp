// ReadPins: the pin descriptions of a fresh instance, one OP_GET_PIN_PROPERTIES query a pin,
// copied and parsed into PinInfo.
#include "PinInfo.h"

#include <string.h>

#include "HostScopes.h"

namespace testhost {
namespace {

// The module's answer for pin `index`, its texts copied and its extra text parsed.
PinInfo Describe(int32_t index, const QVPinProperties& p) {
    PinInfo info;
    info.index = index;
    info.name = TextOrEmpty(p.name);
    info.direction = p.direction;
    info.datatype = p.datatype;
    info.flags = p.flags;
    info.has_default = p.default_text != nullptr;
    info.default_text = TextOrEmpty(p.default_text);
    info.has_extra = p.extra_text != nullptr;
    info.extra_text = TextOrEmpty(p.extra_text);
    info.value_ptr = p.value_ptr;
    if (info.has_extra) {
        if (p.datatype == DT_CHOICE) {
            info.extra_parse_error = !ParseChoices(info.extra_text, &info.choices);
        } else if (p.datatype == DT_FSAMPLE) {
            info.extra_parse_error = !ParseNumbers(info.extra_text, &info.range);
        }
    }
    return info;
}

}  // namespace

std::vector<PinInfo> ReadPins(QVModuleRecord* record) {
    HostSide host_side;
    std::vector<PinInfo> pins;
    for (int32_t i = 0; i < kMaxPins; ++i) {
        QVPinProperties p;
        memset(&p, 0, sizeof p);
        int32_t answer;
        {
            CallScope call(CurrentInstance());
            answer = record->dispatch(record, OP_GET_PIN_PROPERTIES, i, 0, &p, 0.0f);
        }
        if (answer == 0) break;
        pins.push_back(Describe(i, p));
    }
    return pins;
}

}  // namespace testhost
