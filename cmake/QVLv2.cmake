# qv_add_lv2_bundle(<target> LIBRARIES <module libraries>... URI <uri>
#                   [OUTPUT_NAME name] [OUTPUT_DIRECTORY dir] [FACTS file]
#                   [REBUILD_PINS pin...] [PRESETS file])
#
# Builds the LV2 bundle of a kit module: <dir>/<name>.lv2/ (default: ${CMAKE_BINARY_DIR}/lv2,
# name: <target>) with <name>.so, whose only export is lv2_descriptor, manifest.ttl and
# <name>.ttl. The Turtle is written at build time by a tool linked with the same module, from
# the pin descriptions of a throw-away instance; FACTS is the module's own file of what the pins
# cannot tell (see formats/lv2/TurtleWriter.h). The version is the project's. REBUILD_PINS names
# the choice pins whose change makes the module rebuild its buffers: the adapter applies them
# off the audio thread (formats/lv2/Lv2Plugin.h) and the Turtle marks them pprops:expensive.
# The target <target> builds the whole bundle.
set(QV_LV2_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../formats/lv2)

function(qv_add_lv2_bundle target)
  cmake_parse_arguments(ARG "" "URI;OUTPUT_NAME;OUTPUT_DIRECTORY;FACTS;PRESETS" "LIBRARIES;REBUILD_PINS" ${ARGN})
  if(NOT ARG_URI)
    message(FATAL_ERROR "qv_add_lv2_bundle(${target}): URI is required")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${target})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lv2)
  endif()
  set(dir ${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.lv2)
  set(library ${target}_library)
  set(tool ${target}_turtle)

  add_library(${library} MODULE ${QV_LV2_SOURCE_DIR}/Lv2Entry.cpp)
  target_link_libraries(${library} PRIVATE qvcore qvlv2 qvkit_core ${ARG_LIBRARIES})
  target_compile_options(${library} PRIVATE ${QV_MODULE_CODE_OPTIONS})
  string(JOIN "," rebuild_pins ${ARG_REBUILD_PINS})
  target_compile_definitions(${library} PRIVATE QV_LV2_URI="${ARG_URI}"
                                                QV_LV2_REBUILD_PINS="${rebuild_pins}")
  # The C++ runtime linked in (as the win32 DLL has it) and none of its symbols exported, so
  # the library needs only the C library, whatever the host's GCC runtime is.
  target_link_options(${library} PRIVATE -Wl,--no-undefined -static-libstdc++ -static-libgcc
                      -Wl,--exclude-libs,ALL)
  set_target_properties(${library} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  add_executable(${tool} ${QV_LV2_SOURCE_DIR}/lv2_turtle.cpp)
  target_link_libraries(${tool} PRIVATE qvlv2_turtle_writer qvkit_core ${ARG_LIBRARIES})
  target_compile_definitions(${tool} PRIVATE QV_LV2_REBUILD_PINS="${rebuild_pins}")

  # PRESETS (kit/pins/PresetFile.h) become the bundle's pset:Presets in presets.ttl.
  set(facts_args)
  set(outputs ${dir}/manifest.ttl ${dir}/${ARG_OUTPUT_NAME}.ttl)
  if(ARG_FACTS OR ARG_PRESETS)
    set(facts_args ${ARG_FACTS})
    if(NOT ARG_FACTS)
      set(facts_args "-")
    endif()
  endif()
  if(ARG_PRESETS)
    list(APPEND facts_args ${ARG_PRESETS})
    list(APPEND outputs ${dir}/presets.ttl)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${tool} ${dir} ${ARG_URI} ${ARG_OUTPUT_NAME}.so ${ARG_OUTPUT_NAME}.ttl
            ${PROJECT_VERSION} ${facts_args}
    DEPENDS ${tool} ${ARG_FACTS} ${ARG_PRESETS}
    COMMENT "Writing the Turtle of ${ARG_OUTPUT_NAME}.lv2"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs} ${library})
  # The bundle's folder and the pins marked pprops:expensive, for the tests of the bundle.
  set_target_properties(${target} PROPERTIES QV_LV2_BUNDLE_DIR ${dir}
                                             QV_LV2_REBUILD_PINS "${rebuild_pins}")

  # What scripts/package.sh puts next to the bundle, with the version of this build: beside
  # the bundles' folder, not in it, where a host given that folder would take it for a bundle.
  # (<dir>/../lv2-notes: build/<preset>/lv2-notes for the default folder).
  set(QV_LV2_URI ${ARG_URI})
  get_filename_component(notes ${ARG_OUTPUT_DIRECTORY} DIRECTORY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/release/README-lv2.txt.in
                 ${notes}/lv2-notes/README.txt @ONLY)
  file(WRITE ${notes}/lv2-notes/VERSION "${PROJECT_VERSION}\n")
endfunction()
