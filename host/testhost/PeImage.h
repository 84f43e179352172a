// Reading and checking a 32-bit Windows DLL (PE32, i386) from its bytes, on any platform.
//
// ParsePeImage walks the headers, the section table and the directories the loader needs
// (exports, imports, base relocations, thread-local storage) and checks that everything they
// name lies inside the file and inside the image. A malformed file gives a one-line reason,
// never a read outside the bytes it was given. PeLoader (i386 only) maps what this describes.
#ifndef QV_HOST_PEIMAGE_H
#define QV_HOST_PEIMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace testhost {
namespace pe {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kOptionalMagicPe32 = 0x010B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x020B;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocHighLow = 3;

struct Section {
    std::string name;
    uint32_t rva = 0;
    uint32_t mapped_size = 0;  ///< bytes the section occupies in the image
    uint32_t raw_offset = 0;
    uint32_t raw_size = 0;  ///< bytes copied from the file (never more than mapped_size)
    uint32_t characteristics = 0;
};

struct Import {
    std::string dll;
    std::string name;  ///< empty for an import by ordinal
    bool by_ordinal = false;
    uint16_t ordinal = 0;
    uint32_t slot_rva = 0;  ///< address table entry the loader fills
};

struct Export {
    std::string name;
    uint32_t rva = 0;
    bool forwarded = false;  ///< the address names another DLL's export, not code here
};

struct Tls {
    bool present = false;
    uint32_t template_rva = 0;   ///< initial contents of each thread's block
    uint32_t template_size = 0;  ///< bytes taken from the image
    uint32_t zero_fill = 0;      ///< zero bytes after them
    uint32_t index_rva = 0;      ///< where the loader stores the module's TLS index (0: none)
    std::vector<uint32_t> callback_rvas;
};

struct Image {
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint32_t image_base = 0;
    uint32_t image_size = 0;
    uint32_t headers_size = 0;  ///< header bytes copied to the image's start
    uint32_t entry_rva = 0;     ///< 0: no entry point
    std::vector<Section> sections;
    std::vector<Import> imports;
    std::vector<Export> exports;
    std::vector<uint32_t> relocations;  ///< RVAs of 32-bit absolute addresses
    Tls tls;

    /// The export named `name`, or null; points into `exports`, valid while the image is.
    const Export* FindExport(const std::string& name) const;
};

/// Largest image accepted (bytes of address space).
constexpr uint32_t kMaxImageSize = 256u << 20;

/// True when the bytes start like a DOS/PE file ("MZ").
bool LooksLikePe(const uint8_t* data, size_t size);

/// Parses and checks an image. False with a one-line reason in `error` (no trailing newline)
/// when the file is not a well-formed PE32 i386 DLL the loader can map. Any thread; the result
/// copies what it needs and keeps no pointer into `data`.
bool ParsePeImage(const uint8_t* data, size_t size, Image* image, std::string* error);

}  // namespace pe
}  // namespace testhost

#endif  // QV_HOST_PEIMAGE_H
