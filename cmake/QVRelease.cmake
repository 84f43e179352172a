# Release settings shared by every build: the copyright line that goes into the version resource
# and the installer's README, and the flags that make the 32-bit Windows module reproducible.
#
# Reproducible means: two clean builds of the same commit, in any two folders, give the same
# bytes. The linker writes no time stamp into the PE header, and no build folder reaches the
# binary: the source and build folders are mapped to fixed names in the debug information and in
# __FILE__. The win32 objects carry debug information (-g does not change the generated code);
# scripts/package.sh moves it out of the shipped DLL into a separate debug file.
set(QV_RELEASE_COPYRIGHT "Copyright (c) 2026 The Tapweave2 developers")

if(WIN32)
  # The build folder usually sits inside the source folder (build/win32), so its mapping must win:
  # GCC uses the last matching -ffile-prefix-map.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-g;-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=;-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/>")
  add_link_options(-Wl,--no-insert-timestamp)

  # What scripts/package.sh puts next to the DLL, with the version of this build.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/release/README.txt.in
                 ${PROJECT_BINARY_DIR}/release/README.txt @ONLY NEWLINE_STYLE CRLF)
  file(WRITE ${PROJECT_BINARY_DIR}/release/VERSION "${PROJECT_VERSION}\n")
endif()

# qv_add_version_resource(<target> <description>)
#
# Gives a win32 module a version resource: product name, file description, version and copyright,
# the version taken from project(VERSION). Does nothing on other targets.
function(qv_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(QV_VERSION_${part} "${PROJECT_VERSION_${part}}")
    if(QV_VERSION_${part} STREQUAL "")
      set(QV_VERSION_${part} 0)
    endif()
  endforeach()
  set(QV_PRODUCT_NAME "${PROJECT_NAME}")
  set(QV_FILE_DESCRIPTION "${description}")
  set(QV_INTERNAL_NAME "${output_name}")
  set(QV_ORIGINAL_FILENAME "${output_name}.qvp")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/release/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
