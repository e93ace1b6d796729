# The file-version stamp of the project's programs and libraries.
#
# Every executable and shared library carries a section ".kmversion" of two
# little-endian 32-bit words: (major << 16 | minor) and (build << 16 |
# revision), taken from the project version (PROJECT_VERSION_MAJOR, _MINOR,
# _PATCH as the build, _TWEAK as the revision; a missing part counts as 0).
# release_watch::getFileVersion reads it back from the file without loading
# it; the desktop's about dialog shows it.
#
#   kelmora_stamp_file_version(<target>)  stamps one target
#   kelmora_stamp_all_targets()           stamps every executable and shared
#                                         library defined under the source tree
#                                         (the top-level CMakeLists calls it last)

set(KELMORA_FILE_VERSION_SECTION ".kmversion")

# The four parts of the project version, each 0..65535, as "a.b.c.d".
function(kelmora_file_version_parts out)
  set(parts)
  foreach(p MAJOR MINOR PATCH TWEAK)
    set(v "${PROJECT_VERSION_${p}}")
    if(v STREQUAL "")
      set(v 0)
    endif()
    if(v GREATER 65535)
      message(FATAL_ERROR "project version part ${p} (${v}) does not fit the 16 bits of the file version")
    endif()
    list(APPEND parts ${v})
  endforeach()
  list(JOIN parts "." text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The C source that places the two words in the section; written once per
# configure run into the build tree.
function(kelmora_file_version_source out)
  kelmora_file_version_parts(text)
  string(REPLACE "." ";" parts "${text}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 build)
  list(GET parts 3 revision)
  math(EXPR high "(${major} << 16) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR low "(${build} << 16) | ${revision}" OUTPUT_FORMAT HEXADECIMAL)
  set(file ${CMAKE_BINARY_DIR}/kmversion/kmversion_stamp.c)
  set(content "/* File version ${text} of every program and library of the build. */
#include <stdint.h>

__attribute__((section(\"${KELMORA_FILE_VERSION_SECTION}\"), used, aligned(4)))
static const uint32_t kelmora_file_version[2] = {${high}u, ${low}u};
")
  # Rewritten only when the version changed, so nothing rebuilds otherwise.
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

function(kelmora_stamp_file_version target)
  get_target_property(stamped ${target} KELMORA_FILE_VERSION_STAMPED)
  if(stamped)
    return()
  endif()
  kelmora_file_version_source(source)
  target_sources(${target} PRIVATE ${source})
  set_target_properties(${target} PROPERTIES KELMORA_FILE_VERSION_STAMPED ON)
endfunction()

function(kelmora_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kelmora_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kelmora_stamp_all_targets)
  kelmora_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      kelmora_stamp_file_version(${t})
    endif()
  endforeach()
endfunction()
