# The outside libraries and programs the modules need, each under one name,
# with the Debian packages that provide it (scripts/setup installs them all).
# A module names what it needs in its kelmora_module() line; the configure
# finds each needed one once and stops, naming every missing one with its
# package, before any module is added.
#
# KELMORA_HIDE_PACKAGES lists dependencies to treat as missing, to see that
# failure without uninstalling anything:
#   cmake -S . -B /tmp/b -DKELMORA_HIDE_PACKAGES=libsodium

set(KELMORA_HIDE_PACKAGES "" CACHE STRING
  "Dependencies to treat as not installed (to try the configure's failure), e.g. libsodium;SQLite")

# kelmora_dependency(<name> DEBIAN <package>...
#                    PACKAGE <find_package arguments...> | PKGCONFIG <prefix> <module> | PROGRAM <program>)
# One dependency: its Debian packages and how it is found.
function(kelmora_dependency name)
  cmake_parse_arguments(ARG "" "" "DEBIAN;PACKAGE;PKGCONFIG;PROGRAM" ${ARGN})
  set_property(GLOBAL PROPERTY KELMORA_DEP_${name}_DEBIAN "${ARG_DEBIAN}")
  foreach(how PACKAGE PKGCONFIG PROGRAM)
    if(ARG_${how})
      set_property(GLOBAL PROPERTY KELMORA_DEP_${name}_FIND ${how} ${ARG_${how}})
    endif()
  endforeach()
endfunction()

kelmora_dependency(Protobuf   DEBIAN libprotobuf-dev protobuf-compiler PACKAGE Protobuf 3.21)
kelmora_dependency(Boost      DEBIAN libboost-dev libboost-system-dev libboost-thread-dev
                                     libboost-filesystem-dev libboost-date-time-dev libboost-atomic-dev
                              PACKAGE Boost 1.74 COMPONENTS system thread filesystem date_time atomic)
kelmora_dependency(LZ4        DEBIAN liblz4-dev           PKGCONFIG LZ4 liblz4)
kelmora_dependency(ZLIB       DEBIAN zlib1g-dev           PACKAGE ZLIB)
kelmora_dependency(GTest      DEBIAN libgtest-dev libgmock-dev PACKAGE GTest)
kelmora_dependency(benchmark  DEBIAN libbenchmark-dev     PACKAGE benchmark)
kelmora_dependency(log4cpp    DEBIAN liblog4cpp5-dev      PKGCONFIG LOG4CPP log4cpp)
kelmora_dependency(libsodium  DEBIAN libsodium-dev        PKGCONFIG SODIUM libsodium)
kelmora_dependency(libcurl    DEBIAN libcurl4-openssl-dev PACKAGE CURL)
kelmora_dependency(OpenSSL    DEBIAN libssl-dev           PACKAGE OpenSSL)
kelmora_dependency(SQLite     DEBIAN libsqlite3-dev       PACKAGE SQLite3)
foreach(component Core Gui Widgets Network Test)
  kelmora_dependency(Qt5${component} DEBIAN qtbase5-dev   PACKAGE Qt5${component} 5.15)
endforeach()
kelmora_dependency(Qt5WebKit  DEBIAN libqt5webkit5-dev    PACKAGE Qt5WebKitWidgets)
kelmora_dependency(Xvfb       DEBIAN xvfb                 PROGRAM Xvfb)
kelmora_dependency(xcb        DEBIAN libxcb1-dev          PKGCONFIG XCB xcb)

# _kelmora_find(<name>): finds one dependency in the calling (top) scope and
# sets _kelmora_found and _kelmora_version. A macro, so that what the finders
# define stays visible to every module.
macro(_kelmora_find name)
  set(_kelmora_found FALSE)
  set(_kelmora_version "")
  get_property(_spec GLOBAL PROPERTY KELMORA_DEP_${name}_FIND)
  if(NOT _spec)
    message(FATAL_ERROR "Kelmora: no dependency is called '${name}' (see cmake/KelmoraDependencies.cmake)")
  endif()
  list(POP_FRONT _spec _how _what)
  if("${name}" IN_LIST KELMORA_HIDE_PACKAGES)
    # Hidden on purpose: not looked for.
  elseif(_how STREQUAL "PACKAGE")
    find_package(${_what} ${_spec} QUIET)
    set(_kelmora_found ${${_what}_FOUND})
    set(_kelmora_version ${${_what}_VERSION})
    if(NOT _kelmora_version)
      set(_kelmora_version ${${_what}_VERSION_STRING})
    endif()
  elseif(_how STREQUAL "PKGCONFIG")
    pkg_check_modules(${_what} QUIET IMPORTED_TARGET ${_spec})
    set(_kelmora_found ${${_what}_FOUND})
    set(_kelmora_version ${${_what}_VERSION})
  else()
    find_program(KELMORA_PROGRAM_${_what} ${_what})
    if(KELMORA_PROGRAM_${_what})
      set(_kelmora_found TRUE)
    endif()
  endif()
endmacro()

# kelmora_require(<name>... FOR <who>)
# Finds the dependencies that <who> (a module, or "the benchmarks") needs.
# The configure stops at kelmora_check_requirements() when one is missing.
macro(kelmora_require)
  cmake_parse_arguments(_kr "" "FOR" "" ${ARGN})
  foreach(_dep ${_kr_UNPARSED_ARGUMENTS})
    get_property(_tried GLOBAL PROPERTY KELMORA_DEP_${_dep}_TRIED)
    if(NOT _tried)
      _kelmora_find(${_dep})
      set_property(GLOBAL PROPERTY KELMORA_DEP_${_dep}_TRIED TRUE)
      set_property(GLOBAL PROPERTY KELMORA_DEP_${_dep}_FOUND ${_kelmora_found})
      set_property(GLOBAL PROPERTY KELMORA_DEP_${_dep}_VERSION "${_kelmora_version}")
      set_property(GLOBAL APPEND PROPERTY KELMORA_DEPS ${_dep})
    endif()
    set_property(GLOBAL APPEND PROPERTY KELMORA_DEP_${_dep}_USERS ${_kr_FOR})
  endforeach()
endmacro()

# Stops the configure when a required dependency is missing, naming each
# with the modules that need it and its Debian packages.
function(kelmora_check_requirements)
  get_property(deps GLOBAL PROPERTY KELMORA_DEPS)
  set(lines "")
  set(packages "")
  foreach(dep ${deps})
    get_property(found GLOBAL PROPERTY KELMORA_DEP_${dep}_FOUND)
    if(NOT found)
      get_property(users GLOBAL PROPERTY KELMORA_DEP_${dep}_USERS)
      list(REMOVE_DUPLICATES users)
      list(JOIN users ", " users)
      set(hidden "")
      if("${dep}" IN_LIST KELMORA_HIDE_PACKAGES)
        set(hidden " (hidden by KELMORA_HIDE_PACKAGES)")
      endif()
      get_property(debian GLOBAL PROPERTY KELMORA_DEP_${dep}_DEBIAN)
      list(JOIN debian " " debian_text)
      string(APPEND lines "  ${dep}${hidden}: needed by ${users}; Debian package: ${debian_text}\n")
      list(APPEND packages ${debian})
    endif()
  endforeach()
  if(lines)
    list(REMOVE_DUPLICATES packages)
    list(JOIN packages " " packages)
    message(FATAL_ERROR
      "Kelmora: missing dependencies:\n${lines}"
      "Install them with scripts/setup, or: sudo apt-get install ${packages}")
  endif()
endfunction()

# "name version" of every dependency found, for the summary.
function(kelmora_found_dependencies out)
  get_property(deps GLOBAL PROPERTY KELMORA_DEPS)
  set(list "")
  foreach(dep ${deps})
    get_property(version GLOBAL PROPERTY KELMORA_DEP_${dep}_VERSION)
    if(NOT version)
      list(APPEND list "${dep}")
    else()
      list(APPEND list "${dep} ${version}")
    endif()
  endforeach()
  set(${out} "${list}" PARENT_SCOPE)
endfunction()
