// The nothrow forms of new for the Windows library.
//
// Every allocation a module may see fail (the instance in makeModule, the pins, its buffers) uses
// the nothrow forms of new. The static C++ runtime implements those by calling the throwing form
// inside a try block, which links in the exception machinery, whose per-thread globals live in
// emulated thread-local storage: that allocates on a thread's first use and ends the process when
// it cannot, just when memory has run out. In the kit, so that every module library built on it
// answers a failed allocation with null. The runtime's operator delete releases with free.
#if defined(_WIN32)
#include <stdlib.h>

#include <new>

void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return malloc(size != 0 ? size : 1);
}
#endif
