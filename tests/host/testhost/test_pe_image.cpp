// The PE32 image parser on any platform: a small valid DLL made in memory is read as built, and
// each broken variant of it gives its own one-line reason instead of a crash.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PeBuilder.h"
#include "PeImage.h"
#include "PeLoader.h"

namespace {

using namespace petest;
using testhost::pe::Image;

// Runs the two checks in sequence, the parse and then the import check on the parsed image, and
// returns the first reason. An empty result means that the image passed both; a parse that fails
// without a text gets a placeholder so that it cannot pass for success.
std::string ParseError(const std::vector<uint8_t>& bytes) {
    Image image;
    std::string error;
    if (testhost::pe::ParsePeImage(bytes.data(), bytes.size(), &image, &error)) {
        if (!testhost::pe::CheckImports(image, &error)) return error;
        return "";
    }
    return error.empty() ? "(failed without a reason)" : error;
}

TEST(PeImage, ReadsTheBuiltImage) {
    PeBuilder b;
    // Adds a TLS directory to the image, which also raises the number of relocations checked
    // below.
    b.tls = true;
    const std::vector<uint8_t> bytes = b.Build();
    Image image;
    std::string error;
    ASSERT_TRUE(testhost::pe::ParsePeImage(bytes.data(), bytes.size(), &image, &error)) << error;
    EXPECT_EQ(image.machine, 0x014C);
    EXPECT_EQ(image.image_base, kDefaultBase);
    EXPECT_EQ(image.image_size, kImageSize);
    EXPECT_EQ(image.entry_rva, kTextRva + kEntry);
    ASSERT_EQ(image.sections.size(), 1u);
    EXPECT_EQ(image.sections[0].name, ".text");
    EXPECT_EQ(image.sections[0].mapped_size, kTextVirtualSize);

    ASSERT_EQ(image.exports.size(), 3u);
    ASSERT_NE(image.FindExport("answer"), nullptr);
    // Exports and the other positions are reported relative to the image base, so the expected
    // values are built from kTextRva and not from file offsets.
    EXPECT_EQ(image.FindExport("answer")->rva, kTextRva + kAnswer);
    EXPECT_FALSE(image.FindExport("answer")->forwarded);
    EXPECT_EQ(image.FindExport("missing"), nullptr);

    ASSERT_EQ(image.imports.size(), 2u);
    EXPECT_EQ(image.imports[0].dll, "KERNEL32.dll");
    EXPECT_EQ(image.imports[0].name, "GetLastError");
    EXPECT_EQ(image.imports[1].dll, "msvcrt.dll");
    EXPECT_EQ(image.imports[1].name, "malloc");
    // Each import needs its own slot, or resolving one would overwrite the address of the other.
    EXPECT_NE(image.imports[0].slot_rva, image.imports[1].slot_rva);

    // The operand of `answer`, the four TLS directory addresses and one template word.
    ASSERT_EQ(image.relocations.size(), 6u);
    // The relocation points at the instruction's operand, one opcode byte after the start of the
    // function.
    EXPECT_EQ(image.relocations[0], kTextRva + kAnswer + 1);

    ASSERT_TRUE(image.tls.present);
    // The TLS directory in the file holds absolute addresses; the parser has to subtract the image
    // base to arrive at these values.
    EXPECT_EQ(image.tls.template_rva, kTextRva + kTlsTemplate);
    EXPECT_EQ(image.tls.template_size, 8u);
    EXPECT_EQ(image.tls.zero_fill, 24u);
    EXPECT_EQ(image.tls.index_rva, kTextRva + kTlsIndex);
    EXPECT_TRUE(image.tls.callback_rvas.empty());
    EXPECT_EQ(ParseError(bytes), "");
}

// One way to break an image. configure changes the builder, so the result is well formed but
// unwanted; damage patches the finished bytes, for faults that the builder would not produce.
// Either may be empty.
struct BrokenCase {
    const char* name;
    std::function<void(PeBuilder*)> configure;  // before building (may be empty)
    std::function<void(std::vector<uint8_t>*)> damage;
    // Matched as a substring, so an entry may leave out the parts that do not matter to it.
    const char* reason;  // part of the expected one-line reason
};

// Each entry has to break one thing only and keep the checks that come earlier satisfied;
// otherwise a different reason is reported and the entry fails. Offsets are those of the PE
// format, relative to the header or table named in the expression.
const BrokenCase kBroken[] = {
    {"Empty", nullptr, [](std::vector<uint8_t>* f) { f->clear(); }, "no MZ header"},
    {"ElfFile", nullptr,
     [](std::vector<uint8_t>* f) {
         (*f)[0] = 0x7F;
         (*f)[1] = 'E';
     },
     "no MZ header"},
    {"TruncatedDosHeader", nullptr, [](std::vector<uint8_t>* f) { f->resize(40); },
     "truncated DOS header"},
    {"PeHeaderBeyondTheFile", nullptr, [](std::vector<uint8_t>* f) { Put32(f, 0x3C, 0x7FFFFFF0); },
     "truncated PE header"},
    {"TruncatedPeHeader", nullptr, [](std::vector<uint8_t>* f) { f->resize(kCoff + 10); },
     "truncated PE header"},
    {"NoPeSignature", nullptr, [](std::vector<uint8_t>* f) { (*f)[kPeOffset + 1] = 'X'; },
     "no PE signature"},
    {"TruncatedOptionalHeader", nullptr, [](std::vector<uint8_t>* f) { f->resize(kOptional + 60); },
     "truncated optional header"},
    {"X64Machine", [](PeBuilder* b) { b->machine = 0x8664; }, nullptr,
     "not an i386 image (machine 0x8664)"},
    {"ArmMachine", [](PeBuilder* b) { b->machine = 0x01C4; }, nullptr, "not an i386 image"},
    {"Pe32Plus",
     [](PeBuilder* b) {
         b->machine = 0x8664;
         // The machine value alone gives the "not an i386 image" reason, as X64Machine shows. With
         // the PE32+ magic as well, the more specific reason must win.
         b->magic = 0x020B;
     },
     nullptr, "PE32+ (64-bit) image"},
    {"HugeImage", nullptr, [](std::vector<uint8_t>* f) { Put32(f, kOptional + 56, 0xFFFFF000); },
     "image size 0xfffff000 out of range"},
    {"TruncatedSectionTable", nullptr, [](std::vector<uint8_t>* f) { Put16(f, kCoff + 2, 60); },
     "truncated section table"},
    {"SectionDataOutsideTheFile", nullptr,
     [](std::vector<uint8_t>* f) {
         // The virtual size grows along with the raw size but still fits: 0x1000 + 0x1000 =
         // 0x2000, exactly the image size. So only the file data is at fault. One byte more,
         // 0x1001, is the SectionOutsideTheImage case.
         Put32(f, kSectionTable + 8, 0x1000);
         Put32(f, kSectionTable + 16, 0x1000);  // more raw bytes than the file has
     },
     "section 0 (.text): data outside the file"},
    {"SectionOffsetOutsideTheFile", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kSectionTable + 20, 0xFFFFFF00); },
     "data outside the file"},
    {"SectionOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kSectionTable + 8, 0x1001); },
     "section 0 (.text): outside the image"},
    {"SectionAddressWraps", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kSectionTable + 12, 0xFFFFF000); },
     "outside the image"},
    {"EntryOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kOptional + 16, 0x9000); },
     "entry point outside the image"},
    {"ImportDirectoryOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, DirectoryOffset(1), 0x1FF0); },
     "import directory outside the image"},
    {"ExportDirectoryOutsideTheFile", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, DirectoryOffset(0), 0x1900); },
     "export directory outside the file"},
    {"RelocationDirectoryWraps", nullptr,
     [](std::vector<uint8_t>* f) {
         // Start plus size wraps in 32 bits: 0xFFFFFFF8 + 0x10 = 0x8. A bounds check that added
         // the two in 32 bits would take this directory for one inside the image.
         Put32(f, DirectoryOffset(5), 0xFFFFFFF8);
         Put32(f, DirectoryOffset(5) + 4, 0x10);
     },
     "relocation directory outside the image"},
    {"RelocationOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kRelocDir, kImageSize); },
     "relocation outside the image at 0x2021"},
    {"RelocationBlockTooLarge", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kRelocDir + 4, 0x400); }, "has a bad size"},
    {"UnsupportedRelocationType", nullptr,
     [](std::vector<uint8_t>* f) { Put16(f, kTextRaw + kRelocDir + 8, 0xA021); },
     "relocation type 10"},
    {"ExportNameOutsideTheFile", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kExportDir + 0x80, 0x1F00); },
     "export name table outside the file"},
    {"ExportAddressOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kExportDir + 0x40, 0x80000000); },
     "export getModuleProperties: address outside the image"},
    {"ImportNameNotTerminated", nullptr,
     [](std::vector<uint8_t>* f) {
         // The DLL name runs to the end of the section's file data.
         Put32(f, kTextRaw + kImportDir + 12, kTextRva + kTextRawSize - 4);
         // Overwrites the last four raw bytes with letters, so that no zero byte ends the name
         // before the data does.
         memset(&(*f)[kTextRaw + kTextRawSize - 4], 'A', 4);
     },
     "import DLL name outside the file"},
    {"ImportAddressTableOutsideTheImage", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kImportDir + 16, 0x7FFF0000); },
     "imports of KERNEL32.dll: address table outside the image"},
    {"UnknownImportDll",
     [](PeBuilder* b) {
         // The import table itself stays valid, so the image parses and only the name of the DLL
         // is refused.
         b->imports = {{"USER32.dll", "MessageBoxA"}};
     },
     nullptr, "imports USER32.dll!MessageBoxA from an unknown DLL"},
    {"UnknownImportFunction",
     [](PeBuilder* b) {
         // Here the DLL is one the loader knows, which must lead to a different reason that names
         // the function.
         b->imports = {{"KERNEL32.dll", "CreateFileA"}};
     },
     nullptr, "imports KERNEL32.dll!CreateFileA, which this loader does not have"},
    {"ImportByOrdinal",
     [](PeBuilder* b) {
         // The builder takes a name starting with # as an import by number. The DLL is a known
         // one, so the ordinal is the only thing to refuse.
         b->imports = {{"msvcrt.dll", "#42"}};
     },
     nullptr, "import by ordinal 42 from msvcrt.dll"},
    {"TlsTemplateOutsideTheImage", [](PeBuilder* b) { b->tls = true; },
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kTlsDir + 4, kDefaultBase + 0x10000); },
     "TLS template outside the image"},
    {"TlsCallbackOutsideTheImage", [](PeBuilder* b) { b->tls = true; },
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kTlsCallbacks, 0x1000); },
     "TLS callback outside the image"},
    {"TlsCallbackListWithoutEnd", [](PeBuilder* b) { b->tls = true; },
     [](std::vector<uint8_t>* f) {
         // Moves the callback list to the last eight raw bytes, which leaves room for two entries
         // and none for the terminating zero.
         Put32(f, kTextRaw + kTlsDir + 12, kDefaultBase + kTextRva + kTextRawSize - 8);
         // Both entries point at the start of the code section, a valid callback address. The walk
         // therefore gets past them and fails only when it needs a third entry.
         Put32(f, kTextRaw + kTextRawSize - 8, kDefaultBase + kTextRva);
         Put32(f, kTextRaw + kTextRawSize - 4, kDefaultBase + kTextRva);
     },
     "TLS callback list outside the file"},
    // Addresses that would be called but are not code: the headers, or a data section.
    {"EntryInTheHeaders", nullptr, [](std::vector<uint8_t>* f) { Put32(f, kOptional + 16, 0x10); },
     "entry point 0x10 is not in an executable section"},
    {"EntryInADataSection", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kSectionTable + 36, 0xC0000040); },
     "entry point 0x1000 is not in an executable section"},
    {"ExportInTheHeaders", nullptr,
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kExportDir + 0x40, 0x40); },
     "export getModuleProperties at 0x40 is not in an executable section"},
    {"ExportInADataSection", nullptr,
     [](std::vector<uint8_t>* f) {
         // Without this the entry point would be refused first, with the reason of the
         // EntryInADataSection case, and the export would never be reached. Zero is accepted as
         // "none".
         Put32(f, kOptional + 16, 0);  // no entry point
         // Section flags without the execute bit (0x20000000). The contents stay the same, so the
         // check has to go by the flags.
         Put32(f, kSectionTable + 36, 0xC0000040);
     },
     "export getModuleProperties at 0x1010 is not in an executable section"},
    {"TlsCallbackInTheHeaders", [](PeBuilder* b) { b->tls = true; },
     [](std::vector<uint8_t>* f) { Put32(f, kTextRaw + kTlsCallbacks, kDefaultBase + 0x20); },
     "TLS callback 0x20 is not in an executable section"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BrokenCase. Failures then show the case's name instead of a dump of the struct's bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class PeImageBroken : public testing::TestWithParam<BrokenCase> {};

// Runs once per table entry: configure, build, damage, then parse. The reason must contain the
// expected text and stay on one line.
TEST_P(PeImageBroken, GivesOneLineReason) {
    const BrokenCase& c = GetParam();
    PeBuilder b;
    // An entry with nullptr here holds an empty std::function, and calling that would throw.
    if (c.configure) c.configure(&b);
    std::vector<uint8_t> bytes = b.Build();
    if (c.damage) c.damage(&bytes);
    const std::string error = ParseError(bytes);
    EXPECT_NE(error.find(c.reason), std::string::npos) << "reason: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    // The same reason, prefixed with the file's name, from the loader of this build.
    std::string load_error;
    // The comparison is exact and holds in every build, so the loader has to report a broken image
    // before it says anything about whether it can run here.
    EXPECT_EQ(
        testhost::pe::PeModule::LoadBytes("broken.qvp", bytes.data(), bytes.size(), &load_error),
        nullptr);
    EXPECT_EQ(load_error, "broken.qvp: " + error);
}

INSTANTIATE_TEST_SUITE_P(Table, PeImageBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& info) {
                             // The name becomes part of the test's name, so GoogleTest requires it
                             // to be unique in the table and to consist of letters, digits and
                             // underscores.
                             return info.param.name;
                         });

// Every prefix of a valid image, and every single byte of its headers and tables set to a hostile
// value, is either accepted or refused with a reason; none is read outside its bytes.
TEST(PeImage, CutsAndFlippedBytesNeverCrash) {
    PeBuilder b;
    // Brings the TLS directory, its template and its callback list into the bytes that are cut and
    // altered.
    b.tls = true;
    const std::vector<uint8_t> good = b.Build();
    // Takes the lengths 0, 7, 14 and so on. A step that is not a power of two makes the cuts fall
    // inside fields as well as between them.
    for (size_t n = 0; n < good.size(); n += 7) {
        // A vector of its own, holding just the prefix, so that a read past the cut leaves the
        // container's bytes instead of landing in the rest of the valid image.
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        Image image;
        std::string error;
        // Being accepted is fine for a cut or altered image; the only demand is that a refusal
        // comes with a reason.
        if (!testhost::pe::ParsePeImage(cut.data(), cut.size(), &image, &error)) {
            EXPECT_FALSE(error.empty()) << n;
        }
    }
    for (size_t at = 0; at < good.size(); ++at) {
        // As the top byte of a 32-bit field these give a small value, one just below the sign bit
        // and one close to the wrap-around, the ranges where bounds checks tend to differ.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
            // Starts from the good image each time, so that at most one byte differs.
            std::vector<uint8_t> bad = good;
            bad[at] = value;
            Image image;
            std::string error;
            if (!testhost::pe::ParsePeImage(bad.data(), bad.size(), &image, &error)) {
                EXPECT_FALSE(error.empty()) << at;
            }
        }
    }
}

#if !defined(__i386__)
// Where the loader cannot run, a well-formed DLL is answered by naming the build that can.
TEST(PeLoader64, SaysThatThe32BitBuildIsNeeded) {
    // The image must pass every check of the parser, because a broken one would be answered with
    // its own reason instead of this message.
    const std::vector<uint8_t> bytes = PeBuilder().Build();
    std::string error;
    EXPECT_EQ(testhost::pe::PeModule::LoadBytes("m.qvp", bytes.data(), bytes.size(), &error),
              nullptr);
    EXPECT_EQ(error,
              "m.qvp: a 32-bit Windows module (PE32); it runs only in the 32-bit (i386) build of "
              "this tool, e.g. build/linux32 under qemu-i386");
    // LoaderAvailable has to agree with the condition around this test, so that callers can ask
    // before they try to load.
    EXPECT_FALSE(testhost::pe::LoaderAvailable());
}
#endif

}  // namespace
