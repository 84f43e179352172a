// libsndfile decodes MP3 through libmpg123, whose handles print their own warnings and notes on
// standard error ("Note: Illegal Audio-MPEG-Header ...", "Warning: Xing stream size off ...")
// unless the handle is told to be quiet, and libsndfile offers no way to tell it. The tool says
// what is wrong with an input in its own one line, so every handle is made quiet as it is made:
// this definition of mpg123_new lives in the executable, where libsndfile's call binds to it
// ahead of the library's; it makes the handle with the library's own and sets MPG123_QUIET,
// through the library's API. Linked into the qvhost executable only (a static library's object
// would be left out, nothing in the tool calls it).
#include <dlfcn.h>
#include <mpg123.h>

extern "C" mpg123_handle* mpg123_new(const char* decoder, int* error) {
    using NewHandle = mpg123_handle* (*)(const char*, int*);
    static const NewHandle library_new =
        reinterpret_cast<NewHandle>(dlsym(RTLD_NEXT, "mpg123_new"));
    if (library_new == nullptr) {
        if (error != nullptr) *error = MPG123_ERR;
        return nullptr;
    }
    mpg123_handle* handle = library_new(decoder, error);
    if (handle != nullptr) mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    return handle;
}
