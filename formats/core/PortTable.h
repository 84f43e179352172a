// The ports of a kit module, as every plug-in format shows them: one port per pin, port index =
// pin index, read from the pin descriptions of an instance. Shared by the instance core (which
// drives the ports) and the formats' describers (the LV2 Turtle writer, the browser's pin
// list), so that no two of them can disagree.
//
// Port kinds:
// - the audio input (the pin rules' audio input) and every sample output: audio ports;
// - every other sample input: a control port on the host's scale (the adapter writes value / 10
//   into the pin's buffer for every frame). Its range is the one the pin rules offer: the pin's
//   range text, or 0 to 10 (0 to 1 as a sample value) when it has none, widened to take in the
//   default;
// - a choice pin: an integer control port, an enumeration of the listed values (not their
//   positions in the list);
// - a flag pin: a toggled control port; a 32-bit word: an integer control port;
// - anything else (an output that is not a sample pin): a control output port that stays 0.
//
// Symbols: the pin's name with every character other than A-Z, a-z, 0-9 and '_' replaced by
// '_', a '_' put in front of an empty name or one that starts with a digit, and "_2", "_3", ...
// appended to a symbol that an earlier pin already took. Pin names and indexes are fixed for a
// module, so the symbols stay the same from version to version.
#ifndef QV_CORE_PORT_TABLE_H
#define QV_CORE_PORT_TABLE_H

#include <stdint.h>

#include "QVTypes.h"

namespace qvcore {

/// At most this many pins become ports (a module that answers for more is cut there).
constexpr int32_t kMaxPorts = 256;
constexpr int kSymbolChars = 48;

enum class PortKind { AudioIn, AudioOut, Sample, Choice, Flag, Word32, OutputControl };

struct Port {
    PortKind kind = PortKind::OutputControl;
    QVPinProperties pin{};  ///< the description; its texts are constants of the library
    char symbol[kSymbolChars] = {};
    double minimum = 0.0;  ///< on the host's scale
    double maximum = 0.0;
    double initial = 0.0;  ///< the default, on the host's scale
};

/// Reads the pin descriptions of a fresh instance through its dispatcher (each from a zeroed
/// record, until the module answers 0 or kMaxPorts) and makes the port table. Returns the
/// number of ports.
int32_t ReadPorts(QVModuleRecord* record, Port* ports);

/// The symbol rule (see the file comment) for pin `index`, given the ports before it.
void MakeSymbol(const char* name, const Port* earlier, int32_t index, char (&symbol)[kSymbolChars]);

}  // namespace qvcore

#endif  // QV_CORE_PORT_TABLE_H
