/*
 * Turns the bytes of a 32-bit i386 PE file into an Image of plain tables, without mapping or
 * running any of it. ParsePeImage drives the stages in a fixed order: headers, sections,
 * directories, then the check of code addresses, each relying on bounds the earlier ones
 * established. They share a Reader, which reads at file offsets and, once it has the section
 * table, translates image addresses into file offsets. The first stage that fails leaves its
 * reason through Fail and ends the parse, and the caller's Image is assigned only after every
 * stage has passed.
 */
#include "PeImage.h"

#include <string.h>

#include <algorithm>

namespace testhost {
namespace pe {
namespace {

// Directory numbers of the optional header's data directories.
constexpr uint32_t kDirExport = 0;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirTls = 9;

// Caps that keep a hostile file from making the parser loop or allocate without end.
constexpr uint32_t kMaxSections = 96;
// The terminating NUL counts towards this limit, so the longest accepted name has 1023 characters.
constexpr uint32_t kMaxNameLength = 1024;
constexpr uint32_t kMaxImportsPerDll = 65536;
constexpr uint32_t kMaxExports = 65536;
constexpr uint32_t kMaxTlsCallbacks = 256;

std::string Hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Digits come out lowest first and are put in front: 0x14c yields c, 4, 1. The test sits at
    // the end so that 0 still gives "0x0".
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// Bounds-aware view of the file's bytes, which it borrows and which must outlive it. U16, U32 and
// At do no checking of their own: the caller must first have covered the range with FileRange or
// RvaToOffset.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool FileRange(uint64_t offset, uint64_t n) const {
        // Written as a subtraction because offset + n could wrap. With size 100 and offset 90, n =
        // 10 passes and n = 11 fails; the first test keeps the subtraction from going below zero.
        return offset <= size_ && n <= size_ - offset;
    }
    uint16_t U16(size_t offset) const {
        uint16_t v;
        // Copied bytewise because a file offset need not be aligned for the type.
        memcpy(&v, data_ + offset, sizeof v);
        return v;  // PE is little-endian, as every host this runs on
    }
    uint32_t U32(size_t offset) const {
        uint32_t v;
        memcpy(&v, data_ + offset, sizeof v);
        return v;
    }
    const uint8_t* At(size_t offset) const { return data_ + offset; }

    // Must run before any of the Rva methods, which dereference sections_. The pointer refers to
    // the caller's vector, not a copy, so that vector must stay in place while the reader is used.
    void SetLayout(uint32_t headers_size, const std::vector<Section>* sections) {
        headers_size_ = headers_size;
        sections_ = sections;
    }

    // File offset of `n` bytes at image address `rva`, all taken from the file (the header
    // bytes or one section's raw data). False when any of them is not in the file.
    bool RvaToOffset(uint64_t rva, uint64_t n, size_t* offset) const {
        // Header bytes are mapped where they lie in the file, so here the address is also the
        // offset.
        if (rva + n <= headers_size_) {
            *offset = static_cast<size_t>(rva);
            return true;
        }
        for (const Section& s : *sections_) {
            // The range must fit in one section's raw data; the zero-filled tail beyond raw_size
            // is not in the file and does not match. For a section at 0x1000 with raw offset 0x400
            // and raw size 0x200, address 0x1010 becomes offset 0x410, while 4 bytes at 0x11FE
            // would end at 0x1202 and fail.
            if (rva >= s.rva && rva + n <= static_cast<uint64_t>(s.rva) + s.raw_size) {
                *offset = static_cast<size_t>(s.raw_offset + (rva - s.rva));
                return true;
            }
        }
        return false;
    }
    bool RvaU32(uint64_t rva, uint32_t* value) const {
        size_t offset;
        if (!RvaToOffset(rva, 4, &offset)) return false;
        *value = U32(offset);
        return true;
    }
    bool RvaU16(uint64_t rva, uint16_t* value) const {
        size_t offset;
        if (!RvaToOffset(rva, 2, &offset)) return false;
        *value = U16(offset);
        return true;
    }
    // A NUL-terminated name of printable characters at `rva`.
    bool RvaString(uint64_t rva, std::string* text) const {
        text->clear();
        for (uint32_t i = 0; i < kMaxNameLength; ++i) {
            size_t offset;
            // Translated byte by byte, so a short name at the very end of a section is accepted
            // without requiring the full maximum length to be there.
            if (!RvaToOffset(rva + i, 1, &offset)) return false;
            const uint8_t c = data_[offset];
            // An empty name counts as a failure, like an unterminated one.
            if (c == 0) return !text->empty();
            if (c < 0x20 || c >= 0x7F) return false;
            text->push_back(static_cast<char>(c));
        }
        return false;
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint32_t headers_size_ = 0;
    const std::vector<Section>* sections_ = nullptr;
};

// One data directory entry. Size 0 means absent, which is also the state of entries the header
// does not have.
struct Directory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// Returns false so that a parser can report and leave in one statement; `error` may be null.
bool Fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

// Collects the exports that have a name; functions reachable only by ordinal are not listed.
bool ParseExports(const Reader& r, const Directory& d, Image* image, std::string* error) {
    size_t off;
    if (!r.RvaToOffset(d.rva, 40, &off)) return Fail(error, "export directory outside the file");
    const uint32_t function_count = r.U32(off + 20);
    const uint32_t name_count = r.U32(off + 24);
    const uint32_t functions = r.U32(off + 28);
    const uint32_t names = r.U32(off + 32);
    const uint32_t ordinals = r.U32(off + 36);
    if (function_count > kMaxExports || name_count > kMaxExports) {
        return Fail(error, "export directory: too many entries");
    }
    for (uint32_t i = 0; i < name_count; ++i) {
        uint32_t name_rva = 0;
        uint16_t index = 0;
        uint32_t address = 0;
        Export e;
        // Entry i of the name table pairs with entry i of the ordinal table, whose 16-bit value is
        // a direct index into the address table. For i = 3 the name is read at names + 12 and the
        // index at ordinals + 6; an index of 5 then selects functions + 20. The 4ull and 2ull
        // factors keep the sums in 64 bits, so a huge table address cannot wrap round.
        if (!r.RvaU32(names + 4ull * i, &name_rva) || !r.RvaU16(ordinals + 2ull * i, &index) ||
            !r.RvaString(name_rva, &e.name)) {
            return Fail(error, "export name table outside the file");
        }
        if (index >= function_count || !r.RvaU32(functions + 4ull * index, &address)) {
            return Fail(error, "export " + e.name + ": address table entry outside the file");
        }
        if (address >= image->image_size) {
            return Fail(error, "export " + e.name + ": address outside the image");
        }
        e.rva = address;
        // An address inside the export directory itself points to the text of a forwarder, not to
        // code. With the directory at 0x3000 and size 0x100, 0x3050 is forwarded and 0x3100 is
        // not.
        e.forwarded = address >= d.rva && address < static_cast<uint64_t>(d.rva) + d.size;
        image->exports.push_back(std::move(e));
    }
    return true;
}

bool ParseImports(const Reader& r, const Directory& d, Image* image, std::string* error) {
    // Walks the 20-byte descriptors up to the terminator, not up to the directory's stated size;
    // without a terminator the walk ends with an error once it leaves the file's data.
    for (uint64_t desc = d.rva;; desc += 20) {
        size_t off;
        if (!r.RvaToOffset(desc, 20, &off)) return Fail(error, "import directory outside the file");
        const uint32_t lookup = r.U32(off + 0);
        const uint32_t name_rva = r.U32(off + 12);
        const uint32_t slots = r.U32(off + 16);
        if (name_rva == 0 && slots == 0) break;  // the terminating all-zero descriptor
        std::string dll;
        if (!r.RvaString(name_rva, &dll)) return Fail(error, "import DLL name outside the file");
        if (slots == 0 || slots >= image->image_size) {
            return Fail(error, "imports of " + dll + ": address table outside the image");
        }
        // Without a separate lookup table the names are read from the address table, which in the
        // file holds the same kind of entries until a loader overwrites them.
        const uint32_t names = lookup != 0 ? lookup : slots;
        for (uint32_t i = 0;; ++i) {
            if (i >= kMaxImportsPerDll) return Fail(error, "imports of " + dll + ": no end");
            uint32_t entry = 0;
            if (!r.RvaU32(names + 4ull * i, &entry)) {
                return Fail(error, "imports of " + dll + ": name table outside the file");
            }
            if (entry == 0) break;
            Import im;
            im.dll = dll;
            im.slot_rva = slots + 4 * i;
            if (static_cast<uint64_t>(im.slot_rva) + 4 > image->image_size) {
                return Fail(error, "imports of " + dll + ": address table outside the image");
            }
            // The top bit marks an import by number: 0x80000010 is ordinal 16. Otherwise the entry
            // is the address of a 16-bit hint followed by the name, hence the + 2.
            if (entry & 0x80000000u) {
                im.by_ordinal = true;
                im.ordinal = static_cast<uint16_t>(entry & 0xFFFF);
            } else if (!r.RvaString(static_cast<uint64_t>(entry) + 2, &im.name)) {
                return Fail(error, "imports of " + dll + ": function name outside the file");
            }
            image->imports.push_back(std::move(im));
        }
    }
    return true;
}

bool ParseRelocations(const Reader& r, const Directory& d, Image* image, std::string* error) {
    const uint64_t end = static_cast<uint64_t>(d.rva) + d.size;
    // Each block is an 8-byte header followed by 16-bit entries; fewer than 8 bytes left at the
    // end are ignored.
    for (uint64_t block = d.rva; block + 8 <= end;) {
        size_t off;
        if (!r.RvaToOffset(block, 8, &off)) return Fail(error, "relocations outside the file");
        const uint32_t page = r.U32(off);
        const uint32_t block_size = r.U32(off + 4);
        // A size below 8 could not even cover the header, and 0 would keep the loop on the same
        // block for ever. An odd size would let the last entry reach past the block.
        if (block_size < 8 || block + block_size > end || (block_size & 1) != 0) {
            return Fail(error, "relocation block at " + Hex(block) + " has a bad size");
        }
        // Covers the whole block in one check, so the entries below can be read directly.
        if (!r.RvaToOffset(block, block_size, &off)) {
            return Fail(error, "relocations outside the file");
        }
        for (uint32_t k = 8; k < block_size; k += 2) {
            // The top 4 bits are the type, the low 12 the offset in the page: entry 0x3010 on page
            // 0x1000 is type 3 at 0x1010.
            const uint16_t entry = r.U16(off + k);
            const uint16_t type = entry >> 12;
            const uint64_t at = static_cast<uint64_t>(page) + (entry & 0x0FFF);
            if (type == kRelocAbsolute) continue;  // padding
            if (type != kRelocHighLow) {
                return Fail(error, "relocation type " + std::to_string(type) + " at " + Hex(at) +
                                       " is not supported");
            }
            // The relocation patches 4 bytes, so all of them must lie in the image, not just the
            // first.
            if (at + 4 > image->image_size) {
                return Fail(error, "relocation outside the image at " + Hex(at));
            }
            image->relocations.push_back(static_cast<uint32_t>(at));
        }
        block += block_size;
    }
    return true;
}

bool ParseTls(const Reader& r, const Directory& d, Image* image, std::string* error) {
    size_t off;
    if (!r.RvaToOffset(d.rva, 24, &off)) return Fail(error, "TLS directory outside the file");
    // The TLS directory holds addresses at the preferred base, not image offsets.
    const uint32_t base = image->image_base;
    const uint32_t start = r.U32(off + 0);
    const uint32_t end = r.U32(off + 4);
    const uint32_t index = r.U32(off + 8);
    const uint32_t callbacks = r.U32(off + 12);
    const uint32_t zero_fill = r.U32(off + 16);
    // Converts such an address to an image offset and checks that `n` bytes from there fit. With
    // base 0x10000000, address 0x10003000 becomes 0x3000; an address below the base is refused
    // before the subtraction could wrap.
    auto rva_of = [&](uint32_t va, uint32_t n, uint32_t* rva) {
        if (va < base) return false;
        *rva = va - base;
        return static_cast<uint64_t>(*rva) + n <= image->image_size;
    };
    Tls& tls = image->tls;
    tls.present = true;
    // Both ends zero means there is no template, and its size stays at its default.
    if (start != 0 || end != 0) {
        if (end < start || !rva_of(start, end - start, &tls.template_rva)) {
            return Fail(error, "TLS template outside the image");
        }
        tls.template_size = end - start;
    }
    // The zero fill is a bare number with no bytes in the image behind it, so only this cap limits
    // it.
    if (zero_fill > kMaxImageSize || tls.template_size > kMaxImageSize) {
        return Fail(error, "TLS block too large");
    }
    tls.zero_fill = zero_fill;
    if (index != 0 && !rva_of(index, 4, &tls.index_rva)) {
        return Fail(error, "TLS index outside the image");
    }
    if (callbacks != 0) {
        uint32_t list = 0;
        if (!rva_of(callbacks, 4, &list)) return Fail(error, "TLS callbacks outside the image");
        for (uint32_t i = 0;; ++i) {
            uint32_t va = 0;
            // Tested before the entry is read, so the terminator must be among the first 256
            // entries and at most 255 callbacks are accepted.
            if (i >= kMaxTlsCallbacks) return Fail(error, "TLS callback list has no end");
            if (!r.RvaU32(static_cast<uint64_t>(list) + 4ull * i, &va)) {
                return Fail(error, "TLS callback list outside the file");
            }
            if (va == 0) break;
            uint32_t rva = 0;
            if (!rva_of(va, 1, &rva)) return Fail(error, "TLS callback outside the image");
            tls.callback_rvas.push_back(rva);
        }
    }
    return true;
}

// Where the headers place the rest, as ParseHeaders found it.
struct Layout {
    size_t optional_offset = 0;  ///< file offset of the optional header
    uint32_t optional_size = 0;
    uint32_t section_count = 0;
    // As the file claims it; ParseDirectories limits it to what the optional header has room for.
    uint32_t directory_count = 0;
};

// The DOS, PE and optional headers: the machine, the image's size, base and entry point.
bool ParseHeaders(const Reader& r, const uint8_t* data, size_t size, Image* image, Layout* layout,
                  std::string* error) {
    if (!LooksLikePe(data, size)) return Fail(error, "not a PE file (no MZ header)");
    if (!r.FileRange(0, 64)) return Fail(error, "truncated DOS header");
    const uint32_t pe_offset = r.U32(0x3C);
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header read below.
    if (!r.FileRange(pe_offset, 24)) return Fail(error, "truncated PE header");
    if (memcmp(r.At(pe_offset), "PE\0\0", 4) != 0) return Fail(error, "no PE signature");
    const size_t coff = pe_offset + 4;
    image->machine = r.U16(coff + 0);
    layout->section_count = r.U16(coff + 2);
    const uint32_t optional_size = r.U16(coff + 16);
    layout->optional_size = optional_size;
    image->characteristics = r.U16(coff + 18);
    const size_t opt = coff + 20;
    layout->optional_offset = opt;
    // Tested ahead of the machine type, so that a 64-bit file is reported as such and not just as
    // a foreign machine.
    if (r.FileRange(opt, 2) && optional_size >= 2 && r.U16(opt) == kOptionalMagicPe32Plus) {
        return Fail(error, "PE32+ (64-bit) image, not a 32-bit module");
    }
    if (image->machine != kMachineI386) {
        return Fail(error, "not an i386 image (machine " + Hex(image->machine) + ")");
    }
    // The fixed fields before the directories take 96 bytes. This check covers the reads up to opt
    // + 92 and keeps the subtraction of 96 in ParseDirectories from wrapping.
    if (optional_size < 96 || !r.FileRange(opt, optional_size)) {
        return Fail(error, "truncated optional header");
    }
    if (r.U16(opt) != kOptionalMagicPe32) {
        return Fail(error, "unknown optional header magic " + Hex(r.U16(opt)));
    }
    image->entry_rva = r.U32(opt + 16);
    image->image_base = r.U32(opt + 28);
    const uint32_t section_alignment = r.U32(opt + 32);
    image->image_size = r.U32(opt + 56);
    image->headers_size = r.U32(opt + 60);
    layout->directory_count = r.U32(opt + 92);
    if (image->image_size == 0 || image->image_size > kMaxImageSize) {
        return Fail(error, "image size " + Hex(image->image_size) + " out of range");
    }
    // A power of 2 shares no bit with the number below it: 0x1000 & 0xFFF is 0, whereas 0x1800 &
    // 0x17FF leaves 0x1000.
    if (section_alignment == 0 || (section_alignment & (section_alignment - 1)) != 0) {
        return Fail(error, "section alignment " + Hex(section_alignment) + " is not a power of 2");
    }
    // The base must be a multiple of 64 KiB, and the image may end exactly at 4 GiB: base
    // 0xFFFF0000 with size 0x10000 still passes. The sum needs 64 bits, or it would wrap to 0.
    if ((image->image_base & 0xFFFF) != 0 ||
        static_cast<uint64_t>(image->image_base) + image->image_size > 0x100000000ull) {
        return Fail(error, "image base " + Hex(image->image_base) + " out of range");
    }
    // The headers are copied from the file; a size claiming more than the file holds is cut
    // to the file, one claiming more than the image is wrong.
    if (image->headers_size > image->image_size)
        return Fail(error, "headers larger than the image");
    // RvaToOffset relies on this cut: it accepts header addresses without comparing them with the
    // file's size.
    image->headers_size = static_cast<uint32_t>(std::min<size_t>(image->headers_size, size));
    // An entry point of 0 passes here and is treated as "none" by CheckCodeAddresses.
    if (image->entry_rva >= image->image_size) return Fail(error, "entry point outside the image");
    return true;
}

// The section table: every section inside the file and the image, in order, none overlapping.
bool ParseSections(const Reader& r, const Layout& layout, Image* image, std::string* error) {
    if (layout.section_count > kMaxSections) return Fail(error, "too many sections");
    // The table starts after the optional header's declared size, not after the part of it that is
    // read here.
    const size_t table = layout.optional_offset + layout.optional_size;
    if (!r.FileRange(table, 40ull * layout.section_count)) {
        return Fail(error, "truncated section table");
    }
    for (uint32_t i = 0; i < layout.section_count; ++i) {
        const size_t s = table + 40ull * i;
        Section section;
        // A name may fill all 8 bytes without a NUL, so the ninth byte terminates it.
        char name[9] = {0};
        memcpy(name, r.At(s), 8);
        for (char& c : name) {
            if (c != 0 && (c < 0x20 || c >= 0x7F)) c = '?';
        }
        section.name = name;
        const uint32_t virtual_size = r.U32(s + 8);
        section.rva = r.U32(s + 12);
        const uint32_t raw_size = r.U32(s + 16);
        section.raw_offset = r.U32(s + 20);
        section.characteristics = r.U32(s + 36);
        // A virtual size of 0 falls back to the raw size. Raw data beyond the mapped size is cut
        // off: virtual 0x1234 with raw 0x1400 keeps 0x1234 bytes. In the other direction, virtual
        // 0x3000 with raw 0x200 leaves 0x2E00 bytes that have no data in the file.
        section.mapped_size = virtual_size != 0 ? virtual_size : raw_size;
        section.raw_size = std::min(raw_size, section.mapped_size);
        const std::string which = "section " + std::to_string(i) + " (" + section.name + ")";
        // Without raw data the file offset is never used, so it is not checked.
        if (section.raw_size != 0 && !r.FileRange(section.raw_offset, section.raw_size)) {
            return Fail(error, which + ": data outside the file");
        }
        if (static_cast<uint64_t>(section.rva) + section.mapped_size > image->image_size) {
            return Fail(error, which + ": outside the image");
        }
        if (section.rva < image->headers_size) {
            return Fail(error, which + ": overlaps the headers");
        }
        if (!image->sections.empty()) {
            const Section& previous = image->sections.back();
            // Comparing with the last section is enough, because every accepted one starts at or
            // after the end of its predecessor. A table out of address order fails here too.
            if (section.rva < static_cast<uint64_t>(previous.rva) + previous.mapped_size) {
                return Fail(error, which + ": overlaps the section before it");
            }
        }
        image->sections.push_back(std::move(section));
    }
    return true;
}

// The data directories: each inside the image; then exports, imports, relocations and TLS.
bool ParseDirectories(const Reader& r, const Layout& layout, Image* image, std::string* error) {
    Directory dirs[16];
    // Takes the smaller of the claimed count and the number of 8-byte entries that fit: an
    // optional header of 224 bytes has room for (224 - 96) / 8 = 16.
    const uint32_t usable =
        std::min<uint32_t>(layout.directory_count, (layout.optional_size - 96) / 8);
    for (uint32_t k = 0; k < 16 && k < usable; ++k) {
        dirs[k].rva = r.U32(layout.optional_offset + 96 + 8 * k);
        dirs[k].size = r.U32(layout.optional_offset + 96 + 8 * k + 4);
    }
    static const char* const kNames[16] = {
        "export",         "import",       "resource",    "exception",
        "security",       "relocation",   "debug",       "architecture",
        "global pointer", "TLS",          "load config", "bound import",
        "import address", "delay import", "runtime",     "reserved"};
    for (uint32_t k = 0; k < 16; ++k) {
        if (k == 4) continue;  // the certificate table holds a file offset, not an address
        if (dirs[k].size == 0) continue;
        if (static_cast<uint64_t>(dirs[k].rva) + dirs[k].size > image->image_size) {
            return Fail(error, std::string(kNames[k]) + " directory outside the image");
        }
    }
    // Nothing here reads this table, so the file is refused rather than loaded with imports
    // missing from the Image.
    if (dirs[13].size != 0) return Fail(error, "delay-load imports are not supported");
    if (dirs[kDirExport].size != 0 && !ParseExports(r, dirs[kDirExport], image, error)) {
        return false;
    }
    if (dirs[kDirImport].size != 0 && !ParseImports(r, dirs[kDirImport], image, error)) {
        return false;
    }
    if (dirs[kDirBaseReloc].size != 0 && !ParseRelocations(r, dirs[kDirBaseReloc], image, error)) {
        return false;
    }
    if (dirs[kDirTls].size != 0 && !ParseTls(r, dirs[kDirTls], image, error)) return false;
    return true;
}

constexpr uint32_t kSectionExecute = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

// Whether `rva` lies inside a section mapped executable.
bool InCode(const Image& image, uint32_t rva) {
    for (const Section& section : image.sections) {
        // Uses the mapped size, so the zero-filled tail belongs to the section as well. Sections
        // do not overlap, so the first match decides.
        if (rva >= section.rva && rva - section.rva < section.mapped_size) {
            return (section.characteristics & kSectionExecute) != 0;
        }
    }
    return false;  // the headers, or a gap between sections
}

// Every address the loader or the host will call lies in code: the entry point, the TLS
// callbacks and the exports (a module exports functions only). A call into the headers or a
// data section ends in SIGSEGV or SIGILL, or runs whatever bytes are there.
bool CheckCodeAddresses(const Image& image, std::string* error) {
    if (image.entry_rva != 0 && !InCode(image, image.entry_rva)) {
        return Fail(error,
                    "entry point " + Hex(image.entry_rva) + " is not in an executable section");
    }
    for (uint32_t rva : image.tls.callback_rvas) {
        if (!InCode(image, rva)) {
            return Fail(error, "TLS callback " + Hex(rva) + " is not in an executable section");
        }
    }
    for (const Export& e : image.exports) {
        // A forwarded export holds the address of a text, so the code check does not apply to it.
        if (!e.forwarded && !InCode(image, e.rva)) {
            return Fail(error, "export " + e.name + " at " + Hex(e.rva) +
                                   " is not in an executable section");
        }
    }
    return true;
}

}  // namespace

// Compares names exactly, including case, and returns the first match. The pointer refers into
// `exports` and is good only while that vector is unchanged.
const Export* Image::FindExport(const std::string& name) const {
    for (const Export& e : exports) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

bool LooksLikePe(const uint8_t* data, size_t size) {
    // The size is tested first, so an empty buffer is never read.
    return size >= 2 && data[0] == 'M' && data[1] == 'Z';
}

bool ParsePeImage(const uint8_t* data, size_t size, Image* out, std::string* error) {
    Reader r(data, size);
    Image image;
    Layout layout;
    if (!ParseHeaders(r, data, size, &image, &layout, error)) return false;
    if (!ParseSections(r, layout, &image, error)) return false;
    // Has to come between these two stages: ParseSections is still adding to the vector, and
    // ParseDirectories already needs address translation. The reader keeps a pointer into the
    // local image, so it must not be used after the move below.
    r.SetLayout(image.headers_size, &image.sections);
    if (!ParseDirectories(r, layout, &image, error)) return false;
    if (!CheckCodeAddresses(image, error)) return false;
    *out = std::move(image);
    if (error) error->clear();
    return true;
}

}  // namespace pe
}  // namespace testhost
