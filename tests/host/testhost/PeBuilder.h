// A small, valid PE32 i386 DLL made in memory, for the PE parser and loader tests.
//
// One section (.text, read/write/execute) holds everything: an entry point that returns TRUE,
// exported functions, an export table, an import table, a relocation block and (optionally) a
// TLS directory. Field offsets are exposed so that a test can break exactly one thing.
#ifndef QV_TESTS_PEBUILDER_H
#define QV_TESTS_PEBUILDER_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace petest {

// File layout.
constexpr uint32_t kPeOffset = 0x80;
constexpr uint32_t kCoff = kPeOffset + 4;
constexpr uint32_t kOptional = kCoff + 20;
constexpr uint32_t kOptionalSize = 224;  // 96 + 16 directories
constexpr uint32_t kSectionTable = kOptional + kOptionalSize;
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kTextRaw = 0x200;
constexpr uint32_t kTextRawSize = 0x800;
constexpr uint32_t kTextVirtualSize = 0x1000;
constexpr uint32_t kImageSize = 0x2000;
constexpr uint32_t kDefaultBase = 0x20000000;

// Offsets inside .text.
constexpr uint32_t kEntry = 0x000;        // mov eax, 1; ret 12
constexpr uint32_t kReturnZero = 0x010;   // xor eax, eax; ret
constexpr uint32_t kAnswer = 0x020;       // mov eax, [kAnswerData]; ret  (relocated operand)
constexpr uint32_t kAnswerData = 0x040;   // 42
constexpr uint32_t kTlsCallback = 0x060;  // appends its reason to PeBuilder::tls_log; ret 12
constexpr uint32_t kExportDir = 0x100;
constexpr uint32_t kImportDir = 0x300;
constexpr uint32_t kRelocDir = 0x600;
constexpr uint32_t kTlsDir = 0x700;
constexpr uint32_t kTlsTemplate = 0x740;  // 8 bytes: 0x11223344, then the relocated kAnswerData
constexpr uint32_t kTlsIndex = 0x750;
constexpr uint32_t kTlsCallbacks = 0x760;

// Directory entry k of the optional header.
constexpr uint32_t DirectoryOffset(uint32_t k) {
    return kOptional + 96 + 8 * k;
}

struct PeBuilder {
    uint16_t machine = 0x014C;
    uint16_t magic = 0x010B;
    uint32_t image_base = kDefaultBase;
    bool tls = false;
    /// With `tls`: when not 0, the address (in this process) of a count followed by a list of
    /// 32-bit words; one TLS callback appends the reason of every call to the list.
    uint32_t tls_log = 0;
    /// Exported names: "answer" returns 42 through a relocated address, others return 0.
    std::vector<std::string> exports = {"getModuleProperties", "makeModule", "answer"};
    /// Imports by name (DLL, function); a function "#N" is an import by ordinal N.
    std::vector<std::pair<std::string, std::string>> imports = {{"KERNEL32.dll", "GetLastError"},
                                                                {"msvcrt.dll", "malloc"}};

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> f(kTextRaw + kTextRawSize, 0);
        auto u16 = [&](uint32_t at, uint16_t v) { memcpy(&f[at], &v, 2); };
        auto u32 = [&](uint32_t at, uint32_t v) { memcpy(&f[at], &v, 4); };
        auto text = [&](uint32_t off) { return kTextRaw + off; };  // file offset of .text+off
        auto rva = [&](uint32_t off) { return kTextRva + off; };
        auto str = [&](uint32_t off, const std::string& s) {
            memcpy(&f[text(off)], s.c_str(), s.size() + 1);
        };

        f[0] = 'M';
        f[1] = 'Z';
        u32(0x3C, kPeOffset);
        memcpy(&f[kPeOffset], "PE\0\0", 4);
        u16(kCoff + 0, machine);
        u16(kCoff + 2, 1);  // sections
        u16(kCoff + 16, kOptionalSize);
        u16(kCoff + 18, 0x2102);  // executable, 32-bit, DLL
        u16(kOptional + 0, magic);
        u32(kOptional + 16, rva(kEntry));
        u32(kOptional + 28, image_base);
        u32(kOptional + 32, 0x1000);  // section alignment
        u32(kOptional + 36, 0x200);   // file alignment
        u32(kOptional + 56, kImageSize);
        u32(kOptional + 60, kHeadersSize);
        u32(kOptional + 92, 16);
        memcpy(&f[kSectionTable], ".text", 5);
        u32(kSectionTable + 8, kTextVirtualSize);
        u32(kSectionTable + 12, kTextRva);
        u32(kSectionTable + 16, kTextRawSize);
        u32(kSectionTable + 20, kTextRaw);
        u32(kSectionTable + 36, 0xE0000020);  // code, read, write, execute

        const uint8_t entry[] = {0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00};
        memcpy(&f[text(kEntry)], entry, sizeof entry);
        const uint8_t zero[] = {0x31, 0xC0, 0xC3};
        memcpy(&f[text(kReturnZero)], zero, sizeof zero);
        f[text(kAnswer)] = 0xA1;  // mov eax, [imm32]
        u32(text(kAnswer) + 1, image_base + rva(kAnswerData));
        f[text(kAnswer) + 5] = 0xC3;
        u32(text(kAnswerData), 42);

        // Exports: directory, address table, name table, ordinal table, names.
        const uint32_t n = static_cast<uint32_t>(exports.size());
        u32(text(kExportDir) + 20, n);
        u32(text(kExportDir) + 24, n);
        u32(text(kExportDir) + 28, rva(kExportDir + 0x40));
        u32(text(kExportDir) + 32, rva(kExportDir + 0x80));
        u32(text(kExportDir) + 36, rva(kExportDir + 0xC0));
        uint32_t name_at = kExportDir + 0xE0;
        for (uint32_t i = 0; i < n; ++i) {
            u32(text(kExportDir + 0x40 + 4 * i),
                rva(exports[i] == "answer" ? kAnswer : kReturnZero));
            u32(text(kExportDir + 0x80 + 4 * i), rva(name_at));
            u16(text(kExportDir + 0xC0 + 2 * i), static_cast<uint16_t>(i));
            str(name_at, exports[i]);
            name_at += static_cast<uint32_t>(exports[i].size()) + 1;
        }
        u32(DirectoryOffset(0), rva(kExportDir));
        u32(DirectoryOffset(0) + 4, 0x100);

        // Imports: one descriptor per DLL (in order of first appearance), lookup and address
        // tables of one entry per function plus the terminator, then the names.
        std::vector<std::string> dlls;
        for (const auto& im : imports) {
            bool seen = false;
            for (const std::string& d : dlls) seen = seen || d == im.first;
            if (!seen) dlls.push_back(im.first);
        }
        uint32_t table = kImportDir + 0x80;  // lookup table; address table 0x80 further
        uint32_t names = kImportDir + 0x180;
        for (size_t d = 0; d < dlls.size(); ++d) {
            const uint32_t desc = text(kImportDir + 20 * static_cast<uint32_t>(d));
            u32(desc + 0, rva(table));
            u32(desc + 16, rva(table + 0x80));
            str(names, dlls[d]);
            u32(desc + 12, rva(names));
            names += static_cast<uint32_t>(dlls[d].size()) + 1;
            for (const auto& im : imports) {
                if (im.first != dlls[d]) continue;
                uint32_t entry_value;
                if (!im.second.empty() && im.second[0] == '#') {
                    entry_value =
                        0x80000000u | static_cast<uint32_t>(std::stoul(im.second.substr(1)));
                } else {
                    names += names & 1;
                    entry_value = rva(names);
                    str(names + 2, im.second);
                    names += 2 + static_cast<uint32_t>(im.second.size()) + 1;
                }
                u32(text(table), entry_value);
                u32(text(table + 0x80), entry_value);
                table += 4;
            }
            table += 4;  // terminator
        }
        if (!dlls.empty()) {
            u32(DirectoryOffset(1), rva(kImportDir));
            u32(DirectoryOffset(1) + 4, 20 * static_cast<uint32_t>(dlls.size() + 1));
        }

        // Relocations: the operand of `answer` (and the TLS directory's addresses).
        std::vector<uint16_t> fixups = {static_cast<uint16_t>(0x3000 | (kAnswer + 1))};
        if (tls) {
            for (uint32_t k = 0; k < 4; ++k) {
                fixups.push_back(static_cast<uint16_t>(0x3000 | (kTlsDir + 4 * k)));
            }
            fixups.push_back(static_cast<uint16_t>(0x3000 | (kTlsTemplate + 4)));
            if (tls_log != 0) fixups.push_back(static_cast<uint16_t>(0x3000 | kTlsCallbacks));
        }
        if (fixups.size() % 2 != 0) fixups.push_back(0);  // padding entry
        u32(text(kRelocDir), kTextRva);
        u32(text(kRelocDir) + 4, 8 + 2 * static_cast<uint32_t>(fixups.size()));
        for (size_t k = 0; k < fixups.size(); ++k) {
            u16(text(kRelocDir) + 8 + 2 * static_cast<uint32_t>(k), fixups[k]);
        }
        u32(DirectoryOffset(5), rva(kRelocDir));
        u32(DirectoryOffset(5) + 4, 8 + 2 * static_cast<uint32_t>(fixups.size()));

        if (tls) {
            u32(text(kTlsDir) + 0, image_base + rva(kTlsTemplate));
            u32(text(kTlsDir) + 4, image_base + rva(kTlsTemplate + 8));
            u32(text(kTlsDir) + 8, image_base + rva(kTlsIndex));
            u32(text(kTlsDir) + 12, image_base + rva(kTlsCallbacks));
            u32(text(kTlsDir) + 16, 24);  // zero fill
            u32(text(kTlsTemplate), 0x11223344);
            u32(text(kTlsTemplate) + 4, image_base + rva(kAnswerData));
            u32(text(kTlsIndex), 0xFFFFFFFF);
            if (tls_log != 0) {
                // mov ecx, [log]; mov eax, [esp+8]; mov [log+4+ecx*4], eax; inc ecx;
                // mov [log], ecx; ret 12. The log is outside the image: nothing to relocate.
                const uint8_t code[] = {0x8B, 0x0D, 0,    0,    0, 0, 0x8B, 0x44, 0x24,
                                        0x08, 0x89, 0x04, 0x8D, 0, 0, 0,    0,    0x41,
                                        0x89, 0x0D, 0,    0,    0, 0, 0xC2, 0x0C, 0x00};
                memcpy(&f[text(kTlsCallback)], code, sizeof code);
                u32(text(kTlsCallback) + 2, tls_log);
                u32(text(kTlsCallback) + 13, tls_log + 4);
                u32(text(kTlsCallback) + 20, tls_log);
                u32(text(kTlsCallbacks), image_base + rva(kTlsCallback));
            }
            u32(text(kTlsCallbacks) + (tls_log != 0 ? 4 : 0), 0);  // the list's end
            u32(DirectoryOffset(9), rva(kTlsDir));
            u32(DirectoryOffset(9) + 4, 24);
        }
        return f;
    }
};

inline void Put32(std::vector<uint8_t>* f, uint32_t at, uint32_t value) {
    if (at + 4 <= f->size()) memcpy(&(*f)[at], &value, 4);
}
inline void Put16(std::vector<uint8_t>* f, uint32_t at, uint16_t value) {
    if (at + 2 <= f->size()) memcpy(&(*f)[at], &value, 2);
}

}  // namespace petest

#endif  // QV_TESTS_PEBUILDER_H
