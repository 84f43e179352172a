// The port table of PortTable.h.
#include "PortTable.h"

#include <stdio.h>
#include <string.h>

#include "HostBinding.h"
#include "PinRules.h"

namespace qvcore {
namespace {

// Plain ASCII ranges keep the result independent of the locale. A non-ASCII character in a UTF-8
// name fails byte by byte, so a two-byte letter becomes two underscores.
bool IsSymbolChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool Taken(const Port* earlier, int32_t count, const char* symbol) {
    for (int32_t i = 0; i < count; ++i) {
        if (strcmp(earlier[i].symbol, symbol) == 0) return true;
    }
    return false;
}

// Range and default of a port on the host's scale, from its pin's texts.
void Describe(Port& port) {
    const QVPinProperties& pin = port.pin;
    // Audio ports and output controls fall to the default branch and keep the zeros that ReadPorts
    // gave them.
    switch (port.kind) {
        case PortKind::Sample:
            port.initial = qvpins::DefaultFigure(pin.default_text);
            qvpins::OfferedRange(pin.extra_text, pin.default_text, &port.minimum, &port.maximum);
            break;
        case PortKind::Choice: {
            qvpins::Choice choices[kMaxPorts];
            const int count = qvpins::ParseChoices(pin.extra_text, choices, kMaxPorts);
            port.initial = qvpins::ChoiceDefault(pin.default_text, pin.extra_text);
            // Starting from the default keeps it inside the range even when it is not listed: a
            // default of 5 with choices 0, 1 and 2 gives 0 to 5. With no choices, both ends equal
            // the default.
            port.minimum = port.maximum = port.initial;
            for (int i = 0; i < count && i < kMaxPorts; ++i) {
                if (choices[i].value < port.minimum) port.minimum = choices[i].value;
                if (choices[i].value > port.maximum) port.maximum = choices[i].value;
            }
            break;
        }
        case PortKind::Flag:
            port.initial = qvpins::FlagDefault(pin.default_text);
            port.minimum = 0.0;
            port.maximum = 1.0;
            break;
        case PortKind::Word32:
            port.initial = qvpins::Word32Default(pin.default_text);
            port.minimum = 0.0;
            port.maximum = 4294967295.0;
            break;
        default:
            break;
    }
}

PortKind KindOf(const QVPinProperties& pin, bool audio_input) {
    if (pin.datatype == DT_FSAMPLE) {
        if (pin.direction == DIR_OUT) return PortKind::AudioOut;
        return audio_input ? PortKind::AudioIn : PortKind::Sample;
    }
    if (pin.direction == DIR_OUT) return PortKind::OutputControl;
    switch (pin.datatype) {
        case DT_CHOICE:
            return PortKind::Choice;
        case DT_FLAG:
            return PortKind::Flag;
        case DT_WORD32:
            return PortKind::Word32;
        // Input pins of other datatypes land here too, not just outputs.
        default:
            return PortKind::OutputControl;
    }
}

}  // namespace

void MakeSymbol(const char* name, const Port* earlier, int32_t index,
                char (&symbol)[kSymbolChars]) {
    // The 8 characters held back leave room for a suffix, so a name is cut to 39 characters and
    // "_256" still fits behind it.
    char base[kSymbolChars - 8];
    size_t length = 0;
    if (name == nullptr) name = "";
    if (name[0] == '\0' || (name[0] >= '0' && name[0] <= '9')) base[length++] = '_';
    for (const char* c = name; *c != '\0' && length + 1 < sizeof base; ++c) {
        base[length++] = IsSymbolChar(*c) ? *c : '_';
    }
    base[length] = '\0';
    snprintf(symbol, sizeof symbol, "%s", base);
    // Each try starts again from base, so three pins named "Gain" give Gain, Gain_2 and Gain_3.
    // Names that differ only after the cut collide as well and are told apart here.
    for (int suffix = 2; Taken(earlier, index, symbol); ++suffix) {
        snprintf(symbol, sizeof symbol, "%s_%d", base, suffix);
    }
}

int32_t ReadPorts(QVModuleRecord* record, Port* ports) {
    int32_t count = 0;
    QVPinProperties pin;
    while (count < kMaxPorts && qvbind::DescribePin(record, count, &pin)) {
        ports[count] = Port();
        ports[count].pin = pin;
        ++count;
    }
    bool audio_input_found = false;
    for (int32_t i = 0; i < count; ++i) {
        Port& port = ports[i];
        // Only the first candidate becomes the audio input; later ones turn into Sample control
        // ports.
        const bool audio_input = !audio_input_found && qvpins::IsAudioInputCandidate(port.pin);
        audio_input_found = audio_input_found || audio_input;
        port.kind = KindOf(port.pin, audio_input);
        // Symbols must be made in ascending order, since only the ports before i are searched for
        // duplicates.
        MakeSymbol(port.pin.name, ports, i, port.symbol);
        // Describe branches on the kind, so this has to follow KindOf.
        Describe(port);
    }
    return count;
}

}  // namespace qvcore
