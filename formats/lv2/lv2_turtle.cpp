// qvlv2_turtle: writes manifest.ttl and the plug-in's Turtle file of an LV2 bundle, from the
// pin descriptions of a throw-away instance of the module it is linked with. Run by the build.
//
//   qvlv2_turtle OUT_DIR URI BINARY TTL VERSION [FACTS_FILE|- [PRESETS_FILE]]
//
// VERSION is the project's MAJOR.MINOR.PATCH; see Lv2VersionOf for the LV2 version it gives.
// QV_LV2_REBUILD_PINS (from the build) names the pins marked pprops:expensive.
#ifndef QV_LV2_REBUILD_PINS
#define QV_LV2_REBUILD_PINS ""
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>

#include "PortTable.h"
#include "QVFactory.h"
#include "QVModule_base.h"
#include "TurtleWriter.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        fprintf(stderr, "qvlv2_turtle: %s: cannot be written\n", path.c_str());
        return false;
    }
    return true;
}

// The command line's facts (URI, binary, Turtle file name, version) and the pins the build
// names; 0, or the exit status after a message.
int ReadArguments(char** argv, qvlv2::BundleFacts* facts) {
    facts->uri = argv[2];
    facts->binary = argv[3];
    facts->ttl = argv[4];
    int major = 0, minor = 0, patch = 0;
    if (sscanf(argv[5], "%d.%d.%d", &major, &minor, &patch) < 1 ||
        !qvlv2::Lv2VersionOf(major, minor, patch, &facts->minor_version, &facts->micro_version)) {
        fprintf(stderr,
                "qvlv2_turtle: version '%s' is not a release MAJOR.MINOR.PATCH (MINOR and PATCH "
                "below 100, not 0.0.x)\n",
                argv[5]);
        return 2;
    }
    for (const char* item = QV_LV2_REBUILD_PINS; *item != '\0';) {
        const char* comma = strchr(item, ',');
        const size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        facts->rebuild_pins.emplace_back(item, length);
        item += comma != nullptr ? length + 1 : length;
    }
    return 0;
}

// The facts file and the presets file, when given; 0, or the exit status after a message.
int ReadFactFiles(int argc, char** argv, qvlv2::BundleFacts* facts) {
    std::string error;
    if (argc >= 7 && strcmp(argv[6], "-") != 0 && !qvlv2::ReadFactsFile(argv[6], facts, &error)) {
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }
    if (argc == 8 && !qvpins::ReadPresetFile(argv[7], &facts->presets, &error)) {
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// The bundle's three Turtle texts.
struct BundleTurtle {
    std::string manifest;
    std::string plugin;
    std::string presets;
};

// Reads the module's name and ports from a throw-away instance and writes the Turtle texts
// from them; 0, or the exit status after a message. `ports` receives the ports.
int DescribeModule(qvlv2::BundleFacts* facts, qvlv2::Port* ports, int32_t* count,
                   BundleTurtle* turtle) {
    QVModuleProperties properties = {};
    QVDescribeModule(&properties);
    facts->name = properties.name != nullptr ? properties.name : "";

    QVModule_base* module = QVCreateModule(nullptr, 0);
    if (module == nullptr) {
        fprintf(stderr, "qvlv2_turtle: the module gave no instance\n");
        return 1;
    }
    QVModuleRecord* record = module->Record();
    *count = qvlv2::ReadPorts(record, ports);
    turtle->manifest = qvlv2::ManifestTurtle(*facts);
    turtle->plugin = qvlv2::PluginTurtle(*facts, ports, *count);
    std::string error;
    const bool presets = qvlv2::PresetsTurtle(*facts, ports, *count, &turtle->presets, &error);
    record->dispatch(record, OP_CLOSE, 0, 0, nullptr, 0.0f);
    if (!presets) {
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// False, after a message, when the facts name a port the module lacks.
bool FactsNameKnownPorts(const qvlv2::BundleFacts& facts, const qvlv2::Port* ports, int32_t count) {
    for (const auto& statement : facts.port_statements) {
        bool known = false;
        for (int32_t i = 0; i < count; ++i) known = known || statement.first == ports[i].symbol;
        if (!known) {
            fprintf(stderr, "qvlv2_turtle: the facts name a port '%s' that the module lacks\n",
                    statement.first.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8) {
        fprintf(stderr,
                "usage: qvlv2_turtle OUT_DIR URI BINARY TTL VERSION [FACTS_FILE|- "
                "[PRESETS_FILE]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    qvlv2::BundleFacts facts;
    if (const int status = ReadArguments(argv, &facts)) return status;
    if (const int status = ReadFactFiles(argc, argv, &facts)) return status;

    std::unique_ptr<qvlv2::Port[]> ports(new qvlv2::Port[qvlv2::kMaxPorts]);
    int32_t count = 0;
    BundleTurtle turtle;
    if (const int status = DescribeModule(&facts, ports.get(), &count, &turtle)) return status;
    if (!FactsNameKnownPorts(facts, ports.get(), count)) return 1;
    if (!WriteFile(dir + "/manifest.ttl", turtle.manifest)) return 1;
    if (!WriteFile(dir + "/" + facts.ttl, turtle.plugin)) return 1;
    if (argc == 8 && !WriteFile(dir + "/presets.ttl", turtle.presets)) return 1;
    return 0;
}
