/*
 * Makes a file that has no name by the time the caller gets it, so closing the descriptor is the
 * whole cleanup.
 */
#include "ScratchFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvhost {

int AnonymousFile() {
    const char* base = getenv("TMPDIR");
    const std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // Also reached when O_TMPFILE is refused: here a name exists briefly, until unlink.
    std::string pattern = dir + "/qvhost-scratch.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int temp = mkostemp(name.data(), O_CLOEXEC);
    if (temp >= 0) unlink(name.data());
    return temp;
}

}  // namespace qvhost
