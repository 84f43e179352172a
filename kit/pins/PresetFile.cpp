// The presets file of PresetFile.h.
#include "PresetFile.h"

#include <fstream>

namespace qvpins {
namespace {

// Stripping '\r' matters because getline leaves it at the end of each line of a CRLF file read
// without newline translation; blank-only text gives an empty string.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Splits "word rest" at the first blank.
void Split(const std::string& text, std::string* word, std::string* rest) {
    // With no blank, `space` is npos, so substr(0, npos) takes the whole text as the word and the
    // rest is empty.
    const size_t space = text.find_first_of(" \t");
    *word = text.substr(0, space);
    *rest = space == std::string::npos ? std::string() : Trim(text.substr(space));
}

}  // namespace

// Appends to `presets` without clearing it, so entries already there count in the repeated-name
// check, and those read before a bad line remain when it returns false.
bool ReadPresetFile(const std::string& path, std::vector<Preset>* presets, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line, word, rest;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        Split(text, &word, &rest);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (word == "preset") {
            for (const Preset& p : *presets) {
                if (p.name == rest) {
                    *error = where + "a second preset \"" + rest + "\"";
                    return false;
                }
            }
            if (rest.empty()) {
                *error = where + "a preset without a name";
                return false;
            }
            presets->push_back(Preset{rest, std::string(), {}});
            continue;
        }
        if ((word == "why" || word == "set") && presets->empty()) {
            *error = where + "\"" + word + "\" before the first preset";
            return false;
        }
        if (word == "why") {
            // A later "why" in the same preset replaces the earlier one.
            presets->back().why = rest;
            continue;
        }
        std::string pin, value;
        // Second split: "set Mix1 10" has left "Mix1 10" in `rest`, giving pin "Mix1" and value
        // "10". A value may contain blanks, a pin name cannot.
        Split(rest, &pin, &value);
        if (word == "set" && !pin.empty() && !value.empty()) {
            presets->back().settings.emplace_back(pin, value);
            continue;
        }
        *error = where + "expected \"preset <name>\", \"why <text>\" or \"set <pin> <value>\"";
        return false;
    }
    return true;
}

std::string PresetFileOf(const std::string& library_path) {
    const size_t slash = library_path.find_last_of('/');
    const size_t dot = library_path.find_last_of('.');
    // A dot counts only after the last slash: "a.b/mod" becomes "a.b/mod.presets", while
    // "a.b/mod.so" loses its ".so" first.
    const bool has_extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? library_path.substr(0, dot) : library_path) + ".presets";
}

}  // namespace qvpins
