// The Turtle description of an LV2 bundle for a kit module: manifest.ttl and the plug-in's own
// file, written from the port table of a throw-away instance and a few facts that the pins
// cannot tell (the plug-in's class, licence, comments), which the module supplies.
#ifndef QV_LV2_TURTLE_WRITER_H
#define QV_LV2_TURTLE_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "PortTable.h"
#include "PresetFile.h"

namespace qvlv2 {

using qvcore::kMaxPorts;
using qvcore::kSymbolChars;
using qvcore::Port;
using qvcore::PortKind;
using qvcore::ReadPorts;

/// What the build tells the writer.
struct BundleFacts {
    std::string uri;        ///< the plug-in's URI
    std::string name;       ///< doap:name (the module's name)
    std::string binary;     ///< the shared library's file name inside the bundle
    std::string ttl;        ///< the plug-in's Turtle file name inside the bundle
    int minor_version = 0;  ///< lv2:minorVersion
    int micro_version = 0;  ///< lv2:microVersion
    /// The factory presets (kit/pins/PresetFile.h), written as pset:Presets in presets.ttl.
    std::vector<qvpins::Preset> presets;
    /// Names of the pins whose change rebuilds the module's buffers (pprops:expensive).
    std::vector<std::string> rebuild_pins;
    /// Statements about the plug-in ("a lv2:DelayPlugin", "doap:license <...>").
    std::vector<std::string> plugin_statements;
    /// Statements about one port, by symbol ("L1", "rdfs:comment \"...\"").
    std::vector<std::pair<std::string, std::string>> port_statements;
};

/// The LV2 version of the release MAJOR.MINOR.PATCH (MINOR and PATCH below 100):
/// lv2:minorVersion = 2 x (100 x MAJOR + MINOR), lv2:microVersion = 2 x PATCH. Both even, as
/// LV2 marks a release; the minor version grows with every release and is 0 only for 0.0.x,
/// which LV2 reads as a pre-release and which the Turtle tool refuses. False for versions
/// outside those bounds.
bool Lv2VersionOf(int major, int minor, int patch, int* lv2_minor, int* lv2_micro);

/// Reads a facts file: lines "plugin <predicate> <object>" and "port <symbol> <predicate>
/// <object>" (Turtle), blank lines and lines starting with '#' ignored. False with `error` set
/// for any other line.
bool ReadFactsFile(const std::string& path, BundleFacts* facts, std::string* error);

/// Turtle text of a string literal (quotes and backslashes escaped).
std::string TurtleString(const std::string& text);

/// The manifest: the plug-in, and each preset with its file presets.ttl.
std::string ManifestTurtle(const BundleFacts& facts);
/// The URI of preset `name`: the plug-in's URI, "#preset-", and the name in lower case with
/// every run of other characters than a-z and 0-9 as one '-'.
std::string PresetUri(const BundleFacts& facts, const std::string& name);
/// presets.ttl: every input control port's value per preset (the default where the preset
/// names none). False with `error` set for a pin the module lacks, an output, or a value that
/// is not a number.
bool PresetsTurtle(const BundleFacts& facts, const Port* ports, int32_t count, std::string* turtle,
                   std::string* error);
std::string PluginTurtle(const BundleFacts& facts, const Port* ports, int32_t count);

}  // namespace qvlv2

#endif  // QV_LV2_TURTLE_WRITER_H
