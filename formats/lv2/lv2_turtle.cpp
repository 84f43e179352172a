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
    facts.uri = argv[2];
    facts.binary = argv[3];
    facts.ttl = argv[4];
    int major = 0, minor = 0, patch = 0;
    if (sscanf(argv[5], "%d.%d.%d", &major, &minor, &patch) < 1 ||
        !qvlv2::Lv2VersionOf(major, minor, patch, &facts.minor_version, &facts.micro_version)) {
        fprintf(stderr,
                "qvlv2_turtle: version '%s' is not a release MAJOR.MINOR.PATCH (MINOR and PATCH "
                "below 100, not 0.0.x)\n",
                argv[5]);
        return 2;
    }
    for (const char* item = QV_LV2_REBUILD_PINS; *item != '\0';) {
        const char* comma = strchr(item, ',');
        const size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        facts.rebuild_pins.emplace_back(item, length);
        item += comma != nullptr ? length + 1 : length;
    }
    std::string error;
    if (argc >= 7 && strcmp(argv[6], "-") != 0 && !qvlv2::ReadFactsFile(argv[6], &facts, &error)) {
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }
    if (argc == 8 && !qvpins::ReadPresetFile(argv[7], &facts.presets, &error)) {
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }

    QVModuleProperties properties = {};
    QVDescribeModule(&properties);
    facts.name = properties.name != nullptr ? properties.name : "";

    QVModule_base* module = QVCreateModule(nullptr, 0);
    if (module == nullptr) {
        fprintf(stderr, "qvlv2_turtle: the module gave no instance\n");
        return 1;
    }
    QVModuleRecord* record = module->Record();
    std::unique_ptr<qvlv2::Port[]> ports(new qvlv2::Port[qvlv2::kMaxPorts]);
    const int32_t count = qvlv2::ReadPorts(record, ports.get());
    const std::string manifest = qvlv2::ManifestTurtle(facts);
    const std::string plugin = qvlv2::PluginTurtle(facts, ports.get(), count);
    std::string presets;
    if (!qvlv2::PresetsTurtle(facts, ports.get(), count, &presets, &error)) {
        record->dispatch(record, OP_CLOSE, 0, 0, nullptr, 0.0f);
        fprintf(stderr, "qvlv2_turtle: %s\n", error.c_str());
        return 1;
    }
    record->dispatch(record, OP_CLOSE, 0, 0, nullptr, 0.0f);

    for (const auto& statement : facts.port_statements) {
        bool known = false;
        for (int32_t i = 0; i < count; ++i) known = known || statement.first == ports[i].symbol;
        if (!known) {
            fprintf(stderr, "qvlv2_turtle: the facts name a port '%s' that the module lacks\n",
                    statement.first.c_str());
            return 1;
        }
    }
    if (!WriteFile(dir + "/manifest.ttl", manifest)) return 1;
    if (!WriteFile(dir + "/" + facts.ttl, plugin)) return 1;
    if (argc == 8 && !WriteFile(dir + "/presets.ttl", presets)) return 1;
    return 0;
}
