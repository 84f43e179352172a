/*
 * Opens a module library, reads its identity and pins, and describes them as aligned text or as
 * JSON. LoadModule comes first and either returns a complete LoadedModule or throws ToolError;
 * InfoText and InfoJson then work from that result and make no instance. Both share the direction,
 * datatype, flag and range helpers, so the two outputs agree on names. Only the text form also
 * looks for a presets file beside the library.
 */
#include "ModuleInfo.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "PinRules.h"
#include "PinSettings.h"
#include "PresetFile.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// %X takes an unsigned argument, and the cast prints a value with the top bit set as its bit
// pattern, such as 0x80000000.
std::string Hex(int32_t value) {
    return Printf("0x%X", static_cast<unsigned>(value));
}

// The names of a pin's flag bits as the binary interface calls them; bits it has no name for
// are given as a hex remainder ("UNNAMED_0x4").
std::vector<std::string> FlagNames(int32_t flags) {
    static const struct {
        int32_t bit;
        const char* name;
    } kFlags[] = {{PIN_FLAG_REPEAT_LAST, "REPEAT_LAST"}, {PIN_FLAG_IN_512, "IN_512"}};
    std::vector<std::string> names;
    // Each named bit is cleared from rest as it is listed, so what stays at the end is exactly the
    // set of bits without a name, given as one entry.
    int32_t rest = flags;
    for (const auto& flag : kFlags) {
        if ((flags & flag.bit) == 0) continue;
        names.push_back(flag.name);
        rest &= ~flag.bit;
    }
    if (rest != 0) names.push_back("UNNAMED_" + Hex(rest));
    return names;
}

std::string FlagText(int32_t flags) {
    // No flags gives an empty cell, which InfoText trims from the end of the row.
    if (flags == 0) return "";
    std::string text = Hex(flags);
    for (const std::string& name : FlagNames(flags)) text += " " + name;
    return text;
}

// The default as the user would type it, with the choice's label when there is one.
std::string DefaultText(const testhost::PinInfo& pin) {
    // The dash marks a pin without a default, as opposed to one whose default text is empty.
    if (!pin.has_default) return "-";
    std::string text = pin.default_text;
    double number = 0.0;
    if (pin.datatype == DT_CHOICE && qvpins::ParseNumber(pin.default_text.c_str(), &number)) {
        for (const testhost::Choice& choice : pin.choices) {
            // The label is added to the typed value, as in "1 (Soft)". A default that is not a
            // number, or that matches no choice, stays as plain text.
            if (choice.value == static_cast<int32_t>(number)) text += " (" + choice.label + ")";
        }
    }
    return text;
}

// The range a sample pin declares, by the pin rules (equal bounds are no range).
bool DeclaredRange(const testhost::PinInfo& pin, double* low, double* high) {
    // The tests run left to right, so the extra text is parsed only for a sample pin that has one.
    // Callers use low and high only when this returns true.
    return pin.datatype == DT_FSAMPLE && pin.has_extra &&
           qvpins::ReadRange(pin.extra_text.c_str(), low, high);
}

std::string RangeText(const testhost::PinInfo& pin) {
    if (!pin.has_extra) return "-";
    // Text that failed to parse is shown raw, before the choice list or range is tried, so the
    // user sees what the module declared.
    if (pin.extra_parse_error) return pin.extra_text;
    if (pin.datatype == DT_CHOICE) {
        std::string text;
        for (const testhost::Choice& choice : pin.choices) {
            if (!text.empty()) text += " ";
            // Choices are written as label and value, for example "Off=0 On=1".
            text += choice.label + "=" + std::to_string(choice.value);
        }
        return text;
    }
    double low = 0.0, high = 0.0;
    if (DeclaredRange(pin, &low, &high)) return FormatNumber(low) + " .. " + FormatNumber(high);
    // Extra text that is neither choices nor a usable range, such as equal bounds, is shown as the
    // module gave it.
    return pin.extra_text;
}

}  // namespace

std::string DirectionName(int32_t direction) {
    switch (direction) {
        case DIR_IN:
            return "in";
        case DIR_OUT:
            return "out";
        case DIR_SETTING:
            return "setting";
        default:
            // A direction without a name here is shown as its number, so an unusual module can
            // still be listed.
            return std::to_string(direction);
    }
}

std::string DatatypeName(int32_t datatype) {
    switch (datatype) {
        case DT_FSAMPLE:
            return "sample";
        case DT_CHOICE:
            return "choice";
        case DT_FLAG:
            return "flag";
        case DT_WORD32:
            return "word32";
        default:
            return std::to_string(datatype);
    }
}

LoadedModule LoadModule(const std::string& path) {
    struct stat st;
    // Checking the file first gives the system's own reason for a missing or unreachable path,
    // rather than the loader's message.
    if (stat(path.c_str(), &st) != 0) {
        throw ToolError("cannot open module '" + path + "': " + strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw ToolError("module '" + path + "' is a directory");
    LoadedModule module;
    std::string error;
    module.library = testhost::ModuleLibrary::Load(path, &error);
    if (!module.library) {
        // The loader's reason may start with the path again.
        const std::string prefix = path + ": ";
        // The messages here already name the path, so a leading copy is cut: "a.qvp: bad format"
        // becomes "bad format".
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
        throw ToolError("'" + path + "' is not a module: " + error);
    }
    // Only module 0 is described; a library that has none is refused.
    if (!module.library->Identity(&module.identity)) {
        throw ToolError("'" + path + "' is not a module: getModuleProperties has no module 0");
    }
    testhost::InstanceOptions options;
    // The pins are read from a live instance, so one is made with default options. It is declared
    // after module and so destroyed first, on the error paths too, while the library is still
    // loaded.
    std::unique_ptr<testhost::HostInstance> instance =
        testhost::HostInstance::Create(*module.library, options, &error);
    if (!instance) {
        const std::string prefix = path + ": ";
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
        throw ToolError("'" + path + "' made no instance: " + error);
    }
    module.pins = instance->Pins();
    return module;
}

// The module's factory presets, from the presets file beside its library (none: no text).
std::string PresetsText(const std::string& library_path) {
    std::vector<qvpins::Preset> presets;
    std::string error;
    const std::string path = qvpins::PresetFileOf(library_path);
    struct stat info;
    // A failed stat means no presets and is not an error. A file that exists but cannot be read
    // throws instead, and the whole text output fails with it.
    if (stat(path.c_str(), &info) != 0) return std::string();
    if (!qvpins::ReadPresetFile(path, &presets, &error)) throw ToolError(error);
    std::string text = "\nPresets (" + std::to_string(presets.size()) + ", " + path +
                       "; render one with --preset NAME):\n";
    for (const qvpins::Preset& preset : presets) {
        std::string values;
        for (const auto& setting : preset.settings) {
            // The settings of a preset are joined with single spaces, for example "Gain=3 Mode=1",
            // with no space before the first.
            values += (values.empty() ? "" : " ") + setting.first + "=" + setting.second;
        }
        text += "  " + preset.name + ": " + values + "\n    " + preset.why + "\n";
    }
    return text;
}

std::string InfoText(const LoadedModule& module) {
    std::string text;
    text += module.identity.name + "\n";
    text += "  id:           " + module.identity.id + "\n";
    text += "  file:         " + module.library->Path() + "\n";
    text += "  kit version:  " + std::to_string(module.identity.sdk_version) + "\n";
    if (!module.identity.about.empty()) {
        text += "\n";
        size_t start = 0;
        const std::string& about = module.identity.about;
        // Splits the description at newlines. The last line needs no newline, and one at the very
        // end adds no extra blank line, because start then equals the size.
        while (start < about.size()) {
            size_t end = about.find('\n', start);
            if (end == std::string::npos) end = about.size();
            std::string line = about.substr(start, end - start);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // Blank lines inside the description are kept, but without the indent, so no line ends
            // in spaces.
            text += line.empty() ? "\n" : "  " + line + "\n";
            start = end + 1;
        }
    }

    std::vector<std::vector<std::string>> rows;
    // The headings are an ordinary first row, so they count towards the column widths and
    // rows.front() exists even for a module without pins. Each row added below must have the same
    // seven cells, as width is sized from this one.
    rows.push_back({"#", "name", "direction", "type", "default", "range / choices", "flags"});
    for (const testhost::PinInfo& pin : module.pins) {
        rows.push_back({std::to_string(pin.index), pin.name, DirectionName(pin.direction),
                        DatatypeName(pin.datatype), DefaultText(pin), RangeText(pin),
                        FlagText(pin.flags)});
    }
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    text += "\nPins (" + std::to_string(module.pins.size()) +
            "; defaults and ranges on the host's scale, where a sample value v reads 10*v):\n";
    for (const auto& row : rows) {
        std::string line = "  ";
        for (size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            // Pin numbers are padded on the left: with twelve pins the column is two wide and "9"
            // becomes " 9". Other columns are padded on the right, except the last, which needs no
            // padding.
            if (c == 0)
                cell = std::string(width[c] - cell.size(), ' ') + cell;  // numbers right
            else if (c + 1 < row.size())
                cell += std::string(width[c] - cell.size(), ' ');
            line += cell + (c + 1 < row.size() ? "  " : "");
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text + PresetsText(module.library->Path());
}

std::string InfoJson(const LoadedModule& module) {
    // ordered_json keeps keys in the order they are added, so the order of the assignments below
    // is the order in the output.
    nlohmann::ordered_json doc;
    doc["file"] = PortableName(module.library->Path());
    doc["name"] = module.identity.name;
    doc["id"] = module.identity.id;
    doc["about"] = module.identity.about;
    doc["kit_version"] = module.identity.sdk_version;
    doc["pins"] = nlohmann::ordered_json::array();
    for (const testhost::PinInfo& pin : module.pins) {
        nlohmann::ordered_json p;
        p["index"] = pin.index;
        p["name"] = pin.name;
        p["direction"] = DirectionName(pin.direction);
        p["datatype"] = DatatypeName(pin.datatype);
        // Null tells a pin without a default from one whose default is empty text. Both arms have
        // to convert to a JSON value for the conditional to compile.
        p["default"] = pin.has_default ? nlohmann::ordered_json(pin.default_text) : nullptr;
        p["extra"] = pin.has_extra ? nlohmann::ordered_json(pin.extra_text) : nullptr;
        double low = 0.0, high = 0.0;
        if (DeclaredRange(pin, &low, &high)) {
            p["range"] = {{"min", low}, {"max", high}};
        } else {
            // Keys that do not apply are written as null rather than left out, so a reader finds
            // the same keys on every pin.
            p["range"] = nullptr;
        }
        if (pin.datatype == DT_CHOICE && !pin.choices.empty()) {
            p["choices"] = nlohmann::ordered_json::array();
            for (const testhost::Choice& choice : pin.choices) {
                // A braced list of pairs with text keys becomes a JSON object, so this appends one
                // object per choice, in the order the pin lists them.
                p["choices"].push_back({{"label", choice.label}, {"value", choice.value}});
            }
        } else {
            p["choices"] = nullptr;
        }
        p["flags"] = pin.flags;
        // Gives the same bits as flags, by name; with no flags set it is an empty array, not null.
        p["flag_names"] = FlagNames(pin.flags);
        doc["pins"].push_back(p);
    }
    // Texts from a module need not be UTF-8; replace what is not rather than fail.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qvhost
