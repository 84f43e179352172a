// A module's factory presets, read from its presets file: lines "preset <name>", "why <text>"
// and "set <pin> <value>" (the value on the host's scale, as a host's control takes it); blank
// lines and lines starting with '#' are ignored. Read by the hosts (qvhost) and by the LV2
// bundle's Turtle tool, so that a preset means the same everywhere.
#ifndef QV_PINS_PRESET_FILE_H
#define QV_PINS_PRESET_FILE_H

#include <string>
#include <utility>
#include <vector>

namespace qvpins {

struct Preset {
    std::string name;
    std::string why;
    std::vector<std::pair<std::string, std::string>> settings;  ///< pin name, value text
};

/// Reads `path`. False with `error` set ("path:line: reason") for a line of another kind, a
/// "why" or "set" before the first preset, a preset without a name or a repeated name.
bool ReadPresetFile(const std::string& path, std::vector<Preset>* presets, std::string* error);

/// The presets file that belongs to a module library: its path with the extension replaced by
/// ".presets".
std::string PresetFileOf(const std::string& library_path);

}  // namespace qvpins

#endif  // QV_PINS_PRESET_FILE_H
