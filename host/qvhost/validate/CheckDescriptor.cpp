// What the module says about itself before any sample flows: its identity, its pin table, and
// the instance record it hands out.
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "Checks.h"
#include "PinRules.h"

namespace qvhost::validate {

namespace {

// Judges what a module answers about itself and reports the findings under fixed check names.
// Identity works without an instance; PinTable creates one with unbound pins, checks its record,
// then reads the pin descriptions into a Table that the remaining steps judge in turn. The table
// keeps the pointers the module wrote, not copies of the texts, so those must stay readable until
// CheckStable is done. Each question to the module is asked under a ModuleCall, with the context
// text set first to tell what was being asked.
struct RawPin {
    int32_t answer = 0;
    QVPinProperties props;
};

/// OP_GET_PIN_PROPERTIES for `index` into a record pre-filled with `fill`.
RawPin Query(Context& context, testhost::HostInstance& instance, int32_t index, int fill) {
    RawPin pin;
    // The fill decides what a field the module leaves alone looks like: zero reads as null or 0 in
    // a description, while a pattern shows whether a refused query wrote anything.
    memset(&pin.props, fill, sizeof pin.props);
    context.channel.SetContext("asking for the description of pin " + std::to_string(index));
    ModuleCall call(context.channel);
    pin.answer = instance.Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &pin.props);
    return pin;
}

// Makes a text from the module printable; building a std::string from a null pointer would be
// undefined.
std::string Text(const char* text) {
    return text == nullptr ? std::string("(null)") : text;
}

// Compares texts by content, so a module may return the same words from another address. value_ptr
// is left out because it must match within one instance but differ between two; CheckStable
// compares it separately.
bool SameDescription(const QVPinProperties& a, const QVPinProperties& b) {
    auto same_text = [](const char* x, const char* y) {
        // Null equals only null here: a missing text and an empty one count as different
        // descriptions.
        if (x == nullptr || y == nullptr) return x == y;
        return strcmp(x, y) == 0;
    };
    return a.direction == b.direction && a.datatype == b.datatype && a.flags == b.flags &&
           same_text(a.name, b.name) && same_text(a.default_text, b.default_text) &&
           same_text(a.extra_text, b.extra_text);
}

// Calls getModuleProperties(0) and gathers all problems before concluding, so one run shows
// everything that is wrong with the identity.
void Identity(Context& context) {
    QVModuleProperties props;
    memset(&props, 0, sizeof props);
    // Neither zero nor a plausible version: a module that never fills the field is reported with
    // kit version -1. The zeroed pointers likewise turn unwritten texts into "no name" and the
    // like.
    props.sdk_version = -1;
    int32_t answer;
    context.channel.SetContext("getModuleProperties(0)");
    {
        ModuleCall call(context.channel);
        answer = context.library.GetProperties()(0, &props);
    }
    // Sent before anything is judged, so the name and identifier go out even when the answer or
    // the version turns out wrong. Null texts become empty ones.
    context.channel.Send(ChildMessage::Identity(props.name != nullptr ? props.name : "",
                                                props.id != nullptr ? props.id : ""));
    std::vector<std::string> problems;
    if (answer != 1) {
        problems.push_back("getModuleProperties(0) answered " + std::to_string(answer));
    }
    auto text = [&](const char* value, const char* field) {
        if (value == nullptr || *value == '\0') problems.push_back(std::string("no ") + field);
    };
    text(props.name, "name");
    text(props.id, "identifier");
    text(props.about, "about text");
    if (props.sdk_version != QV_SDK_VERSION) {
        problems.push_back("kit version " + std::to_string(props.sdk_version) + ", expected " +
                           std::to_string(QV_SDK_VERSION));
    }
    // The summary is built whether or not there are problems, which is why the possibly null name
    // and identifier pass through Text().
    Conclude(context, "descriptor.identity", problems,
             "\"" + Text(props.name) + "\" (" + Text(props.id) + "), kit version " +
                 std::to_string(props.sdk_version));
}

/// The pin table as the module describes it, asked from zeroed records.
using Table = std::vector<RawPin>;
// Upper bound on the pins read, so that a module which never refuses an index cannot keep
// ReadTable going. Reaching it is itself a problem in CheckIndexes, so an accepted table has at
// most 4095 pins.
constexpr int32_t kMaxPins = 4096;

/// "\"L1\"", or "pin 3" for a pin without a name.
std::string PinName(const Table& table, int32_t i) {
    // The index must lie inside the table; there is no bounds check.
    const char* name = table[static_cast<size_t>(i)].props.name;
    return name != nullptr && *name != '\0' ? "\"" + std::string(name) + "\""
                                            : "pin " + std::to_string(i);
}

/// An instance whose pins are not bound, with a host value to find again in its record.
testhost::InstanceOptions UnboundOptions() {
    testhost::InstanceOptions options;
    options.bind_pins = false;
    options.custom_host_value = true;
    // CheckRecord looks for this same number in the record, so the two must change together.
    options.host_value = 0x5EED;
    return options;
}

// Returns null when creation fails, with the reason in `error`; callers test the pointer before
// use. `what` becomes the context text.
std::unique_ptr<testhost::HostInstance> CreateUnbound(Context& context, const char* what,
                                                      std::string* error) {
    context.channel.SetContext(what);
    ModuleCall call(context.channel);
    return testhost::HostInstance::Create(context.library, UnboundOptions(), error);
}

/// record.fields: the record as makeModule hands it over.
void CheckRecord(Context& context, const testhost::HostInstance& instance) {
    // Problems are collected rather than stopping at the first, so a single run lists each bad
    // field.
    std::vector<std::string> problems;
    const QVModuleRecord* r = instance.Record();
    if (r->magic != QV_RECORD_MAGIC) problems.push_back("magic is not QVPL");
    if (r->version != QV_RECORD_VERSION) {
        problems.push_back("version " + std::to_string(r->version));
    }
    if (r->host_value != 0x5EED) problems.push_back("host_value not kept");
    if (r->object == nullptr) problems.push_back("object is null");
    if (r->dispatch == nullptr) problems.push_back("dispatch entry is null");
    if (r->process == nullptr) problems.push_back("process entry is null");
    if (r->event == nullptr) problems.push_back("event entry is null");
    // Written as a negated comparison so that a NaN rate is caught too; `sample_rate <= 0` would
    // let it through.
    if (!(r->sample_rate > 0.0f)) problems.push_back("sample_rate is not positive");
    if (r->block_size <= 0) problems.push_back("block_size is not positive");
    Conclude(context, "record.fields", problems, "");
}

// Asks for pins from 0 upwards until the module answers 0; any other answer counts as a
// description. The size is therefore the first refused index: if pins 0 to 2 and 4 answer but 3
// does not, the table holds three pins, and finding pin 4 is left to CheckIndexes.
Table ReadTable(Context& context, testhost::HostInstance& instance) {
    Table table;
    for (int32_t i = 0; i < kMaxPins; ++i) {
        RawPin pin = Query(context, instance, i, 0);
        if (pin.answer == 0) break;
        table.push_back(pin);
    }
    return table;
}

// Requires a non-empty name of each pin. The other texts may be null as far as this check goes.
void CheckTexts(Context& context, const Table& table) {
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    for (int32_t i = 0; i < n; ++i) {
        const char* name = table[static_cast<size_t>(i)].props.name;
        if (name == nullptr)
            problems.push_back("pin " + std::to_string(i) + " has no name");
        else if (*name == '\0')
            problems.push_back("pin " + std::to_string(i) + " has an empty name");
    }
    Conclude(context, "descriptor.texts", problems, std::to_string(n) + " pins named");
}

/// descriptor.indexes: 0 .. n-1 answer, everything else is refused and leaves the record.
void CheckIndexes(Context& context, testhost::HostInstance& instance, const Table& table) {
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    if (n == 0) problems.push_back("the module declares no pin");
    if (n == kMaxPins) problems.push_back("the module describes every index asked for");
    // Indexes just past the end find small gaps, the others find answers far outside the table.
    // With three pins the first seven probes are 3, 4, 5, 6, 8, 11 and 67.
    std::vector<int32_t> probes = {n,      n + 1, n + 2, n + 3, n + 5,   n + 8,
                                   n + 64, 1000,  -1,    -2,    INT_MIN, INT_MAX};
    for (int32_t index : probes) {
        // The fixed probe 1000 is a real pin in a table of more than 1000, so it is skipped there.
        if (index >= 0 && index < n) continue;
        // Not zero: a module that clears the record before refusing would go unnoticed in a zeroed
        // one.
        RawPin pin = Query(context, instance, index, 0x5A);
        QVPinProperties untouched;
        memset(&untouched, 0x5A, sizeof untouched);
        if (pin.answer != 0) {
            // Pin n was refused when the table was read, so a described index above it means a
            // gap. Index n itself and negative ones get the plain message.
            problems.push_back(
                index > n ? "pin " + std::to_string(index) + " is described although pin " +
                                std::to_string(n) + " is not: the indexes have a gap"
                          : "pin " + std::to_string(index) + " is described (answer " +
                                std::to_string(pin.answer) + ")");
        } else if (memcmp(&pin.props, &untouched, sizeof untouched) != 0) {
            problems.push_back("refusing pin " + std::to_string(index) +
                               ", the module still wrote into the record");
        }
    }
    Conclude(context, "descriptor.indexes", problems,
             "pins 0.." + std::to_string(n - 1) + " without gaps; other indexes refused");
}

// Checks directions, data types, flags and variables pin by pin, and counts the sample outputs, of
// which a module needs at least one.
void CheckTypes(Context& context, const Table& table) {
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    int outputs = 0;
    std::set<void*> variables;
    for (int32_t i = 0; i < n; ++i) {
        const QVPinProperties& p = table[static_cast<size_t>(i)].props;
        if (p.direction != DIR_IN && p.direction != DIR_OUT && p.direction != DIR_SETTING) {
            problems.push_back(PinName(table, i) + " has direction " + std::to_string(p.direction));
        }
        if (p.datatype != DT_CHOICE && p.datatype != DT_FLAG && p.datatype != DT_FSAMPLE &&
            p.datatype != DT_WORD32) {
            problems.push_back(PinName(table, i) + " has data type " + std::to_string(p.datatype));
        }
        if (p.reserved != 0)
            problems.push_back(PinName(table, i) + " has a non-zero reserved field");
        if (p.direction == DIR_OUT && p.datatype == DT_FSAMPLE) ++outputs;
        // insert() reports whether the address was new. Null is left out, so several pins without
        // a variable do not count as sharing one.
        if (p.value_ptr != nullptr && !variables.insert(p.value_ptr).second) {
            problems.push_back(PinName(table, i) + " shares its variable with another pin");
        }
        // In a table of five pins only pin 4 may carry this flag.
        if ((p.flags & PIN_FLAG_REPEAT_LAST) != 0 && i != n - 1) {
            problems.push_back(PinName(table, i) + " repeats although it is not the last pin");
        }
    }
    // An empty table is already reported by CheckIndexes and is not blamed a second time here.
    if (n > 0 && outputs == 0) problems.push_back("no DIR_OUT DT_FSAMPLE pin");
    Conclude(context, "descriptor.types", problems,
             std::to_string(outputs) + " sample output" + (outputs == 1 ? "" : "s"));
}

// Checks each DT_CHOICE pin's list: it must parse, its values must be distinct and fit 16 bits,
// and a default, if given, must be among them.
void CheckChoices(Context& context, const Table& table) {
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    int lists = 0;
    for (int32_t i = 0; i < n; ++i) {
        const QVPinProperties& p = table[static_cast<size_t>(i)].props;
        if (p.datatype != DT_CHOICE) continue;
        ++lists;
        if (p.extra_text == nullptr) {
            problems.push_back(PinName(table, i) + " has no choice list");
            continue;
        }
        // First pass with no buffer, just for the count; the second fills a vector of exactly that
        // size.
        const int count = qvpins::ParseChoices(p.extra_text, nullptr, 0);
        if (count <= 0) {
            problems.push_back(PinName(table, i) + ": choice list \"" + p.extra_text +
                               "\" does not parse as label=value,...");
            continue;
        }
        std::vector<qvpins::Choice> choices(static_cast<size_t>(count));
        qvpins::ParseChoices(p.extra_text, choices.data(), count);
        std::set<int32_t> values;
        for (const qvpins::Choice& c : choices) {
            // For example, 32767 is accepted and 32768 reported.
            if (c.value < INT16_MIN || c.value > INT16_MAX) {
                problems.push_back(PinName(table, i) + ": value " + std::to_string(c.value) +
                                   " does not fit the 16-bit choice variable");
            }
            if (c.label_length == 0)
                problems.push_back(PinName(table, i) + ": an item has no label");
            if (!values.insert(c.value).second) {
                problems.push_back(PinName(table, i) + ": value " + std::to_string(c.value) +
                                   " is listed twice");
            }
        }
        // A default must be a whole number from the list. With values 0 and 1, "2" fails the
        // lookup, and "1.5" is cut to 1, which is listed, but fails the comparison with the uncut
        // number.
        if (p.default_text != nullptr) {
            double def = 0.0;
            if (!qvpins::ParseNumber(p.default_text, &def)) {
                problems.push_back(PinName(table, i) + ": default \"" + p.default_text +
                                   "\" is not a number");
            } else if (values.count(static_cast<int32_t>(def)) == 0 ||
                       def != static_cast<int32_t>(def)) {
                problems.push_back(PinName(table, i) + ": default " + p.default_text +
                                   " is not a listed value");
            }
        }
    }
    Conclude(context, "descriptor.choices", problems,
             std::to_string(lists) + " choice list" + (lists == 1 ? "" : "s"));
}

/// descriptor.ranges: range texts of four numbers, defaults that are numbers inside them.
void CheckRanges(Context& context, const Table& table) {
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    int ranges = 0;
    for (int32_t i = 0; i < n; ++i) {
        const QVPinProperties& p = table[static_cast<size_t>(i)].props;
        if (p.datatype != DT_FSAMPLE) continue;
        double def = 0.0;
        const bool has_default = p.default_text != nullptr;
        if (has_default && !qvpins::ParseNumber(p.default_text, &def)) {
            problems.push_back(PinName(table, i) + ": default \"" + p.default_text +
                               "\" is not a number");
            continue;
        }
        // A sample pin without a range is fine; its default then only has to be a number.
        if (p.extra_text == nullptr) continue;
        ++ranges;
        if (qvpins::ParseNumbers(p.extra_text, nullptr, 0) != 4) {
            problems.push_back(PinName(table, i) + ": range \"" + p.extra_text +
                               "\" is not four numbers");
            continue;
        }
        double lo = 0.0, hi = 0.0;
        if (!qvpins::ReadRange(p.extra_text, &lo, &hi)) {
            problems.push_back(PinName(table, i) + ": range \"" + p.extra_text +
                               "\" has equal bounds, which is no range");
            continue;
        }
        // The bounds belong to the range: a default equal to either one is accepted.
        if (has_default && (def < lo || def > hi)) {
            problems.push_back(PinName(table, i) + ": default " + p.default_text +
                               " lies outside its range \"" + p.extra_text + "\"");
        }
    }
    Conclude(context, "descriptor.ranges", problems,
             std::to_string(ranges) + " range" + (ranges == 1 ? "" : "s"));
}

/// descriptor.stable: the same answers again, and from a second instance.
void CheckStable(Context& context, testhost::HostInstance& instance, const Table& table) {
    // Asks again with the same zero fill as ReadTable, so fields the module leaves unwritten
    // compare equal.
    const int32_t n = static_cast<int32_t>(table.size());
    std::vector<std::string> problems;
    std::string error;
    std::unique_ptr<testhost::HostInstance> second =
        CreateUnbound(context, "creating a second instance", &error);
    // Without a second instance the check already has a problem, but the first instance is still
    // asked again.
    if (!second) problems.push_back("a second instance: " + error);
    for (int32_t i = 0; i < n; ++i) {
        const QVPinProperties& first = table[static_cast<size_t>(i)].props;
        RawPin again = Query(context, instance, i, 0);
        if (again.answer == 0 || !SameDescription(first, again.props) ||
            again.props.value_ptr != first.value_ptr) {
            problems.push_back(PinName(table, i) + " is described differently when asked again");
        }
        if (!second) continue;
        RawPin other = Query(context, *second, i, 0);
        // Here the variables must differ: a shared address would let two instances overwrite each
        // other's pin value. Null in the first description is exempt.
        if (other.answer == 0 || !SameDescription(first, other.props)) {
            problems.push_back(PinName(table, i) + " is described differently by another instance");
        } else if (first.value_ptr != nullptr && other.props.value_ptr == first.value_ptr) {
            problems.push_back(PinName(table, i) + " names the same variable in two instances");
        }
    }
    if (second) {
        // The loop stops at the table's last pin, so a longer table in the second instance shows
        // only at index n.
        RawPin beyond = Query(context, *second, n, 0);
        if (beyond.answer != 0) {
            problems.push_back("another instance describes more pins");
        }
    }
    Conclude(context, "descriptor.stable", problems, "");
    // Both instances stay unopened and unclosed: closing is the lifecycle checks' business.
    second.release();
}

/// The checks PinTable reports, in order: all of them read one unopened instance.
const std::vector<std::string>& PinTableNames() {
    // These names must match those passed to Conclude by the steps of PinTable, in the same order.
    // The list also serves to register the checks and to fail them together, so a new step needs
    // its name here.
    static const std::vector<std::string> names = {
        "record.fields",      "descriptor.texts",  "descriptor.indexes", "descriptor.types",
        "descriptor.choices", "descriptor.ranges", "descriptor.stable"};
    return names;
}

void PinTable(Context& context) {
    std::string error;
    std::unique_ptr<testhost::HostInstance> instance =
        CreateUnbound(context, "creating an instance", &error);
    if (!instance) {
        // With no instance none of the steps can run, so each name gets a failure with the
        // creation error instead of going unreported.
        for (const std::string& name : PinTableNames()) context.Result(name, Status::kFail, error);
        return;
    }
    CheckRecord(context, *instance);
    const Table table = ReadTable(context, *instance);
    CheckTexts(context, table);
    CheckIndexes(context, *instance, table);
    CheckTypes(context, table);
    CheckChoices(context, table);
    CheckRanges(context, table);
    CheckStable(context, *instance, table);
    // Gives up ownership without destroying the instance, as CheckStable does with its second one;
    // letting the pointer go out of scope would run the destructor.
    instance.release();
}

}  // namespace

void AddDescriptorChecks(std::vector<CheckEntry>* checks) {
    // Identity is an entry of its own because it needs no instance; the pin checks form one entry
    // since they share an instance and a table.
    checks->push_back(ModelFreeCheck({"descriptor.identity"}, 1, Identity));
    checks->push_back(ModelFreeCheck(PinTableNames(), 1, PinTable));
}

}  // namespace qvhost::validate
