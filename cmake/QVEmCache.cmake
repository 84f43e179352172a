# Debian's emscripten keeps its prebuilt system libraries in a frozen cache under
# /usr/share/emscripten/cache, and takes a lock file there on every compile. The `wasm` preset
# points EM_CACHE into its build tree instead, so that the build writes nothing outside it:
# this seeds that folder with links to the prebuilt sysroot (the cache stays frozen, nothing is
# rebuilt) before the first compile.
set(qv_em_system_cache /usr/share/emscripten/cache)
if(DEFINED ENV{EM_CACHE} AND EXISTS ${qv_em_system_cache}/sysroot_install.stamp)
  set(qv_em_cache $ENV{EM_CACHE})
  if(NOT EXISTS ${qv_em_cache}/sysroot_install.stamp)
    file(MAKE_DIRECTORY ${qv_em_cache})
    file(CREATE_LINK ${qv_em_system_cache}/sysroot ${qv_em_cache}/sysroot SYMBOLIC)
    file(CREATE_LINK ${qv_em_system_cache}/build ${qv_em_cache}/build SYMBOLIC)
    file(COPY ${qv_em_system_cache}/sysroot_install.stamp DESTINATION ${qv_em_cache})
  endif()
endif()
