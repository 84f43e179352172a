// Fuzzes the PE32 image parser and the import check: any bytes must give either a parsed image
// whose every address lies inside it, or a one-line reason; never a crash or a read outside the
// input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "PeImage.h"
#include "PeLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::pe::Image image;
    std::string error;
    if (!testhost::pe::ParsePeImage(data, size, &image, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) abort();
        return 0;
    }
    if (!error.empty()) abort();
    // What the loader would map and write must be inside the image.
    const uint64_t end = image.image_size;
    if (image.headers_size > end || image.entry_rva >= end) abort();
    for (const testhost::pe::Section& s : image.sections) {
        if (static_cast<uint64_t>(s.rva) + s.mapped_size > end) abort();
        if (s.raw_size > s.mapped_size) abort();
        if (s.raw_size != 0 && static_cast<uint64_t>(s.raw_offset) + s.raw_size > size) abort();
    }
    for (uint32_t rva : image.relocations) {
        if (static_cast<uint64_t>(rva) + 4 > end) abort();
    }
    for (const testhost::pe::Import& im : image.imports) {
        if (static_cast<uint64_t>(im.slot_rva) + 4 > end) abort();
    }
    for (const testhost::pe::Export& e : image.exports) {
        if (e.rva >= end) abort();
    }
    if (image.tls.present) {
        const testhost::pe::Tls& t = image.tls;
        if (static_cast<uint64_t>(t.template_rva) + t.template_size > end) abort();
        if (t.index_rva != 0 && static_cast<uint64_t>(t.index_rva) + 4 > end) abort();
        for (uint32_t rva : t.callback_rvas) {
            if (rva >= end) abort();
        }
    }
    std::string import_error;
    if (!testhost::pe::CheckImports(image, &import_error) && import_error.empty()) abort();
    return 0;
}
