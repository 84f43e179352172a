// ReadPins: the pin descriptions of a fresh instance, one OP_GET_PIN_PROPERTIES query a pin,
// copied and parsed into PinInfo.
#include "PinInfo.h"

#include "HostBinding.h"
#include "HostScopes.h"
#include "PinRules.h"

namespace testhost {
namespace {

// The items of a choice list, their labels copied. False for a malformed list.
bool CopyChoices(const char* text, std::vector<Choice>* choices) {
    const int count = qvpins::ParseChoices(text, nullptr, 0);
    if (count < 0) return false;
    std::vector<qvpins::Choice> items(static_cast<size_t>(count));
    qvpins::ParseChoices(text, items.data(), count);
    for (const qvpins::Choice& item : items) {
        choices->push_back(Choice{std::string(item.label, item.label_length), item.value});
    }
    return true;
}

// Every number of a list. False for a malformed list.
bool CopyNumbers(const char* text, std::vector<double>* numbers) {
    const int count = qvpins::ParseNumbers(text, nullptr, 0);
    if (count < 0) return false;
    numbers->resize(static_cast<size_t>(count));
    qvpins::ParseNumbers(text, numbers->data(), count);
    return true;
}

}  // namespace

PinInfo PinInfoOf(int32_t index, const QVPinProperties& p) {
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
            info.extra_parse_error = !CopyChoices(p.extra_text, &info.choices);
        } else if (p.datatype == DT_FSAMPLE) {
            info.extra_parse_error = !CopyNumbers(p.extra_text, &info.range);
        }
    }
    return info;
}

std::vector<PinInfo> ReadPins(QVModuleRecord* record) {
    HostSide host_side;
    std::vector<PinInfo> pins;
    for (int32_t i = 0; i < kMaxPins; ++i) {
        QVPinProperties p;
        bool answered;
        {
            CallScope call(CurrentInstance());
            answered = qvbind::DescribePin(record, i, &p);
        }
        if (!answered) break;
        pins.push_back(PinInfoOf(i, p));
    }
    return pins;
}

std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : "";
}

}  // namespace testhost
