# qv_add_module(<target> SOURCES ... [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir] [PRESETS file])
#
# Builds a module library in the host's binary format: a shared library with the extension
# .qvp that exports exactly getModuleProperties and makeModule. Used for the deliverable and for
# the small modules that exist only for the tests.
include(${CMAKE_CURRENT_LIST_DIR}/QVRelease.cmake)

set(QV_QVP_DEF_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../formats/qvp/exports.def.in)

# qv_qvp_exports_def(<target> <library file name> <variable>)
#
# Writes the .def file of a Windows module library, which names the library (as the loader sees
# it in the export directory) and its two exports, into the current build folder, and sets
# <variable> to its path. One per module, from the module's own file name.
function(qv_qvp_exports_def target library_file variable)
  set(QV_QVP_LIBRARY_NAME ${library_file})
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  configure_file(${QV_QVP_DEF_TEMPLATE} ${def} @ONLY)
  set(${variable} ${def} PARENT_SCOPE)
endfunction()

function(qv_add_module target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY;PRESETS" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE qvkit_core qvkit_qvp ${ARG_LIBRARIES})
  target_compile_options(${target} PRIVATE ${QV_MODULE_CODE_OPTIONS})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
  if(ARG_PRESETS)
    # The module's presets file beside the library, where qvhost looks for it.
    configure_file(${ARG_PRESETS} ${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.presets COPYONLY)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".qvp"
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    # Exactly the two undecorated cdecl exports, and a self-contained DLL: the C++ runtime is
    # linked in, so the import table names only system libraries.
    qv_qvp_exports_def(${target} ${ARG_OUTPUT_NAME}.qvp def)
    target_sources(${target} PRIVATE ${def})
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                        -Wl,--kill-at -Wl,--exclude-all-symbols)
  else()
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
