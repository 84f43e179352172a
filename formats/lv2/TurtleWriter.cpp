// The Turtle of TurtleWriter.h.
#include "TurtleWriter.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "BypassFade.h"
#include "PinRules.h"

namespace qvlv2 {
namespace {

// Shortest decimal that reads back as the same double, in plain notation, as Turtle's
// decimals are written ("6160.0", "0.1").
std::string Decimal(double value) {
    // Fixed notation can be long: the largest doubles need 309 digits before the point, and the
    // smallest ones over 320 characters after it. All of them fit in 400.
    char text[400];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    // to_chars writes no terminating null, so the string is built from the start and end pointers.
    std::string s(text, written.ec == std::errc() ? written.ptr : text);
    // Turtle reads a number without a point as an integer, not a decimal. The shortest form of
    // 6160 is "6160", so it becomes "6160.0", while "0.1" stays as it is.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The fraction is cut off toward zero, so 2.7 gives "2". The detour through long long keeps the
// upper half of the unsigned 32-bit range, which a 32-bit int could not hold.
std::string Integer(double value) {
    return std::to_string(static_cast<long long>(value));
}

// The carriage return is in the set because getline removes only the newline, so a file with CR LF
// line ends would otherwise keep one at the end of each statement. Blank text must return early:
// substr with npos as its start would throw.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The port's classes: direction and kind.
void WritePortClass(std::ostringstream& out, PortKind kind) {
    // The kinds that take a value from the host (Sample, Choice, Flag, Word32) share the default
    // case. A kind added to PortKind is declared a control input too unless it gets a case of its
    // own.
    switch (kind) {
        case PortKind::AudioIn:
            out << "            a lv2:InputPort , lv2:AudioPort ;\n";
            break;
        case PortKind::AudioOut:
            out << "            a lv2:OutputPort , lv2:AudioPort ;\n";
            break;
        case PortKind::OutputControl:
            out << "            a lv2:OutputPort , lv2:ControlPort ;\n";
            break;
        default:
            out << "            a lv2:InputPort , lv2:ControlPort ;\n";
            break;
    }
}

// A choice: an integer enumeration whose scale points carry the listed values.
void WriteChoiceRange(std::ostringstream& out, const Port& port) {
    out << "            lv2:portProperty lv2:integer , lv2:enumeration ;\n";
    out << "            lv2:default " << Integer(port.initial) << " ;\n";
    out << "            lv2:minimum " << Integer(port.minimum) << " ;\n";
    out << "            lv2:maximum " << Integer(port.maximum) << " ;\n";
    // The loop below stops at the array's size as well as at the returned count, so it cannot read
    // past the array whatever count comes back. A label is taken by pointer and length, as it is a
    // piece of the pin's choice text.
    qvpins::Choice choices[kMaxPorts];
    const int count = qvpins::ParseChoices(port.pin.extra_text, choices, kMaxPorts);
    for (int i = 0; i < count && i < kMaxPorts; ++i) {
        out << "            lv2:scalePoint [ rdfs:label "
            << TurtleString(std::string(choices[i].label, choices[i].label_length))
            << " ; rdf:value " << choices[i].value << " ] ;\n";
    }
}

// The default and range of a control port (nothing for an audio port or an output).
void WritePortRange(std::ostringstream& out, const Port& port) {
    // Sample ports get decimals, the other control kinds integers, in line with the lv2:integer
    // property those carry.
    switch (port.kind) {
        case PortKind::Sample:
            out << "            lv2:default " << Decimal(port.initial) << " ;\n";
            out << "            lv2:minimum " << Decimal(port.minimum) << " ;\n";
            out << "            lv2:maximum " << Decimal(port.maximum) << " ;\n";
            break;
        case PortKind::Choice:
            WriteChoiceRange(out, port);
            break;
        case PortKind::Flag:
            out << "            lv2:portProperty lv2:toggled , lv2:integer ;\n";
            out << "            lv2:default " << Integer(port.initial) << " ;\n";
            out << "            lv2:minimum 0 ;\n            lv2:maximum 1 ;\n";
            break;
        // The range is the whole of an unsigned 32-bit word, 0 to 2^32 - 1, whatever minimum and
        // maximum the port holds.
        case PortKind::Word32:
            out << "            lv2:portProperty lv2:integer ;\n";
            out << "            lv2:default " << Integer(port.initial) << " ;\n";
            out << "            lv2:minimum 0 ;\n            lv2:maximum 4294967295 ;\n";
            break;
        default:
            break;
    }
}

// What the build and the module's facts add to the port: pprops:expensive for a pin that
// rebuilds the module, and the facts file's own statements.
void WritePortFacts(std::ostringstream& out, const Port& port, const BundleFacts& facts) {
    // The two lists use different keys: rebuild pins are matched by the module's pin name, the
    // facts file's statements by the port's Turtle symbol. The null test must come first, since
    // comparing a std::string with a null pointer is undefined.
    const QVPinProperties& pin = port.pin;
    for (const std::string& name : facts.rebuild_pins) {
        if (pin.name != nullptr && name == pin.name) {
            out << "            lv2:portProperty pprops:expensive ;\n";
        }
    }
    // A port may have several statements, and they are written in the file's order, word for word.
    // One whose symbol belongs to no pin is dropped without an error, and the bypass port never
    // gets any, because WriteEnabledPort does not come through this function.
    for (const auto& statement : facts.port_statements) {
        if (statement.first == port.symbol) out << "            " << statement.second << " ;\n";
    }
}

// `extra` holds whole statements, each ending in " ;" and a newline, or is empty. The index must
// be the pin's position in the port table, because the adapter's Connect uses the host's port
// number directly as that position. The separator after the closing bracket is left to the caller.
void WritePort(std::ostringstream& out, const Port& port, int32_t index, const BundleFacts& facts,
               const std::string& extra) {
    const QVPinProperties& pin = port.pin;
    out << "        [\n";
    WritePortClass(out, port.kind);
    out << "            lv2:index " << index << " ;\n";
    out << "            lv2:symbol " << TurtleString(port.symbol) << " ;\n";
    out << "            lv2:name " << TurtleString(pin.name != nullptr ? pin.name : "") << " ;\n";
    out << extra;
    WritePortRange(out, port);
    WritePortFacts(out, port, facts);
    // The last statement ends with " ;", which Turtle allows before the closing bracket.
    out << "        ]";
}

// The bypass port the adapter adds after the pins (see formats/core/InstanceCore.h): 1 runs the
// module, 0 passes the input through, with a short crossfade between.
void WriteEnabledPort(std::ostringstream& out, const Port* ports, int32_t count) {
    char symbol[kSymbolChars];
    MakeSymbol("enabled", ports, count, symbol);
    // The index is `count`, the one after the last pin, which is what the adapter's EnabledPort()
    // returns. The closing " ] ." ends both the port list and the plug-in's whole description, so
    // this port has to be written last.
    out << "        [\n"
        << "            a lv2:InputPort , lv2:ControlPort ;\n"
        << "            lv2:index " << count << " ;\n"
        << "            lv2:symbol " << TurtleString(symbol) << " ;\n"
        << "            lv2:name \"Enabled\" ;\n"
        << "            lv2:designation lv2:enabled ;\n"
        << "            lv2:portProperty lv2:toggled , lv2:integer ;\n"
        << "            lv2:default 1 ;\n"
        << "            lv2:minimum 0 ;\n"
        << "            lv2:maximum 1 ;\n"
        << "            rdfs:comment \"Off passes the input through (crossfading for "
        << static_cast<int>(1000.0 * qvcore::BypassFade::kSeconds)
        << " ms); the module keeps running meanwhile\" ;\n"
        << "        ] .\n";
}

}  // namespace

// Folds a three-part version into LV2's two numbers: 1.2.3 gives minor 2 * (100 + 2) = 204 and
// micro 6. Both are doubled because LV2 takes odd numbers for development versions. With minor and
// patch held to 99 the order survives: 1.99 gives 398 and 2.0 gives 400. The limit on major keeps
// the result near two million, well inside an int.
bool Lv2VersionOf(int major, int minor, int patch, int* lv2_minor, int* lv2_micro) {
    if (major < 0 || major > 10000 || minor < 0 || minor > 99 || patch < 0 || patch > 99) {
        return false;
    }
    *lv2_minor = 2 * (100 * major + minor);
    *lv2_micro = 2 * patch;
    // Versions 0.0.x come out as minor 0, which LV2 reserves for pre-release plug-ins, so they are
    // refused. Both outputs have been written by then, unlike after a range failure.
    return *lv2_minor != 0;
}

// Gives the text as a quoted Turtle literal, quotes included. A quote or backslash gets a
// backslash before it, and a newline becomes the two characters \n, since a literal in single
// double-quotes may not span lines. Other bytes pass unchanged, so UTF-8 text stays intact.
std::string TurtleString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Appends to what `facts` already holds and stops at the first malformed line. The statements read
// before that line stay in `facts`, so a caller that gets false should not use them as a complete
// set.
bool ReadFactsFile(const std::string& path, BundleFacts* facts, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error message is the one an
        // editor shows.
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        // Only a space ends the keyword, not a tab. A line without a space is all keyword with an
        // empty rest, which fails both tests below and ends in the error.
        const size_t space = text.find(' ');
        const std::string word = text.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : Trim(text.substr(space));
        if (word == "plugin" && !rest.empty()) {
            facts->plugin_statements.push_back(rest);
            continue;
        }
        // For "port gain units:unit units:db" the rest is "gain units:unit units:db", split into
        // the symbol "gain" and the statement "units:unit units:db". As the rest is trimmed, a
        // space in it always has text after it, so the statement cannot be empty. The statement's
        // own syntax is not checked; it goes into the Turtle as it stands.
        const size_t second = rest.find(' ');
        if (word == "port" && second != std::string::npos) {
            facts->port_statements.emplace_back(rest.substr(0, second), Trim(rest.substr(second)));
            continue;
        }
        *error = path + ":" + std::to_string(number) +
                 ": expected \"plugin <predicate> <object>\" or \"port <symbol> <predicate> "
                 "<object>\"";
        return false;
    }
    return true;
}

// The URI and file names go between angle brackets without escaping, so they must already be valid
// there. Each preset points to presets.ttl, so the text from PresetsTurtle has to be stored in the
// bundle under exactly that name.
std::string ManifestTurtle(const BundleFacts& facts) {
    std::ostringstream out;
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
        << "<" << facts.uri << ">\n"
        << "    a lv2:Plugin ;\n"
        << "    lv2:binary <" << facts.binary << "> ;\n"
        << "    rdfs:seeAlso <" << facts.ttl << "> .\n";
    for (const qvpins::Preset& preset : facts.presets) {
        out << "\n<" << PresetUri(facts, preset.name) << ">\n"
            << "    a pset:Preset ;\n"
            << "    lv2:appliesTo <" << facts.uri << "> ;\n"
            << "    rdfs:seeAlso <presets.ttl> .\n";
    }
    return out.str();
}

// The manifest and the presets' own descriptions both take the URI from this function, so that
// they speak of the same subject. Changing the rule changes the identity of presets that hosts
// have saved references to.
std::string PresetUri(const BundleFacts& facts, const std::string& name) {
    std::string slug;
    // "Warm & Wide!" becomes "warm-wide": each run of other characters gives one dash, none at the
    // start, and the trailing one is removed afterwards. Only ASCII letters and digits survive,
    // independent of the locale. Names that differ only in case or punctuation, such as "Dub 1"
    // and "dub-1", get the same URI.
    for (char c : name) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            slug += lower;
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return facts.uri + "#preset-" + slug;
}

// Writes `turtle` only when every preset is good. At the first bad setting it sets `error` and
// returns false, leaving `turtle` as it was.
bool PresetsTurtle(const BundleFacts& facts, const Port* ports, int32_t count, std::string* turtle,
                   std::string* error) {
    std::ostringstream out;
    out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const qvpins::Preset& preset : facts.presets) {
        // Starting from the defaults makes each preset complete: a control it does not mention
        // goes back to its default instead of keeping what the last preset left. The bypass port
        // is not in the table, so a preset never switches it.
        std::vector<double> values(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = ports[i].initial;
        for (const auto& setting : preset.settings) {
            // Settings name the module's pin, not the port's symbol. The search runs to the end,
            // so of two pins with the same name the last is taken.
            int32_t found = -1;
            for (int32_t i = 0; i < count; ++i) {
                const char* name = ports[i].pin.name;
                if (name != nullptr && setting.first == name) found = i;
            }
            double number = 0.0;
            // The test for -1 has to come first, as it keeps the other tests from reading before
            // the start of the table.
            if (found < 0 || ports[found].kind == PortKind::AudioIn ||
                ports[found].kind == PortKind::AudioOut ||
                ports[found].kind == PortKind::OutputControl) {
                *error = "preset \"" + preset.name + "\": no control pin \"" + setting.first + "\"";
                return false;
            }
            if (!qvpins::ParseNumber(setting.second.c_str(), &number)) {
                *error = "preset \"" + preset.name + "\": " + setting.first + " '" +
                         setting.second + "' is not a number";
                return false;
            }
            // When a preset sets the same pin twice, the later setting wins. The number is not
            // held to the port's minimum and maximum.
            values[static_cast<size_t>(found)] = number;
        }
        out << "\n<" << PresetUri(facts, preset.name) << ">\n"
            << "    a pset:Preset ;\n"
            << "    lv2:appliesTo <" << facts.uri << "> ;\n"
            << "    rdfs:label " << TurtleString(preset.name) << " ;\n"
            << "    rdfs:comment " << TurtleString(preset.why) << " ;\n"
            << "    lv2:port";
        bool first = true;
        // The comma goes before each entry but the first one written. A flag tracks that rather
        // than the index, because port 0 may be an audio port that is skipped.
        for (int32_t i = 0; i < count; ++i) {
            const PortKind kind = ports[i].kind;
            if (kind == PortKind::AudioIn || kind == PortKind::AudioOut ||
                kind == PortKind::OutputControl) {
                continue;
            }
            // Values are written as decimals for every kind, so a choice of 3 appears as "3.0".
            out << (first ? "\n" : " ,\n") << "        [ lv2:symbol "
                << TurtleString(ports[i].symbol) << " ; pset:value "
                << Decimal(values[static_cast<size_t>(i)]) << " ]";
            first = false;
        }
        out << " .\n";
    }
    *turtle = out.str();
    return true;
}

namespace {

// The index of the one port of `kind`, or -1 when there is none or more than one.
int32_t OnlyPort(const Port* ports, int32_t count, PortKind kind) {
    int32_t found = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (ports[i].kind != kind) continue;
        if (found >= 0) return -1;
        found = i;
    }
    return found;
}

// The plug-in's prefixes and its own statements before the ports.
void WritePluginHead(std::ostringstream& out, const BundleFacts& facts) {
    // Statements copied from the facts file can use these prefixes or full URIs; any other prefix
    // would have to be declared here. The plug-in's subject is left open after a " ;", so the
    // caller must go on with its statements and end it.
    out << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
        << "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
        << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        << "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
        << "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
        << "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
        << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        << "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n"
        << "<" << facts.uri << ">\n"
        << "    a lv2:Plugin ;\n"
        << "    doap:name " << TurtleString(facts.name) << " ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    if (!facts.rebuild_pins.empty()) {
        // Rebuilds are built on the host's worker thread when it offers one.
        out << "    lv2:optionalFeature <http://lv2plug.in/ns/ext/worker#schedule> ;\n"
            << "    lv2:extensionData <http://lv2plug.in/ns/ext/worker#interface> ;\n";
    }
    out << "    lv2:minorVersion " << facts.minor_version << " ;\n"
        << "    lv2:microVersion " << facts.micro_version << " ;\n";
}

}  // namespace

// The order of the parts is fixed by the syntax: prefixes, then the plug-in's statements, then its
// port list, whose last entry closes the subject, and only then the groups as subjects of their
// own.
std::string PluginTurtle(const BundleFacts& facts, const Port* ports, int32_t count) {
    // A module with one audio input and one audio output is a mono effect: each port forms a
    // mono group, the main input and output, so that hosts pair instances for stereo.
    const int32_t audio_in = OnlyPort(ports, count, PortKind::AudioIn);
    const int32_t audio_out = OnlyPort(ports, count, PortKind::AudioOut);
    // OnlyPort gives -1 for a stereo input as well as for none, so such modules get no groups.
    // This test also keeps -1 from being used as an index into `extra`.
    const bool groups = audio_in >= 0 && audio_out >= 0;
    std::vector<std::string> extra(static_cast<size_t>(count));
    if (groups) {
        extra[static_cast<size_t>(audio_in)] = "            pg:group <" + facts.uri +
                                               "#in> ;\n            lv2:designation pg:center ;\n";
        extra[static_cast<size_t>(audio_out)] =
            "            pg:group <" + facts.uri +
            "#out> ;\n            lv2:designation pg:center ;\n";
    }
    std::ostringstream out;
    WritePluginHead(out, facts);
    for (const std::string& statement : facts.plugin_statements) {
        out << "    " << statement << " ;\n";
    }
    if (groups) {
        out << "    pg:mainInput <" << facts.uri << "#in> ;\n"
            << "    pg:mainOutput <" << facts.uri << "#out> ;\n";
    }
    // One lv2:port takes all the ports as a comma-separated list. Each pin can be followed by a
    // comma unconditionally because the bypass port always comes after, even when there are no
    // pins.
    out << "    lv2:port\n";
    for (int32_t i = 0; i < count; ++i) {
        WritePort(out, ports[i], i, facts, extra[static_cast<size_t>(i)]);
        out << " ,\n";
    }
    WriteEnabledPort(out, ports, count);
    // The group URIs must match those written into the two ports and the mainInput and mainOutput
    // statements above. pg:source states that the output group carries the processed input.
    if (groups) {
        out << "\n<" << facts.uri << "#in>\n"
            << "    a pg:InputGroup , pg:MonoGroup ;\n"
            << "    lv2:symbol \"in\" ;\n"
            << "    rdfs:label \"Input\" .\n"
            << "\n<" << facts.uri << "#out>\n"
            << "    a pg:OutputGroup , pg:MonoGroup ;\n"
            << "    lv2:symbol \"out\" ;\n"
            << "    pg:source <" << facts.uri << "#in> ;\n"
            << "    rdfs:label \"Output\" .\n";
    }
    return out.str();
}

}  // namespace qvlv2
