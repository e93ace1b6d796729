# Build helpers shared by every module: the module list, shared libraries,
# generated protobuf code, tests and the configure's summary.
include(GenerateExportHeader)
include(KelmoraDependencies)
include(KelmoraFileVersion)

# kelmora_module(<dir> [SANITIZED|SANITIZER_DEPENDENCY] [BENCH] [NEEDS <dependency>...])
# One line of the module list in the top CMakeLists.txt, in build order.
#   SANITIZED  also built, with its tests, by the ThreadSanitizer and
#              AddressSanitizer builds (KELMORA_SANITIZE)
#   SANITIZER_DEPENDENCY
#              built by those builds only as far as a SANITIZED module links
#              it (EXCLUDE_FROM_ALL): its own tests are neither built nor run
#   BENCH      built only with KELMORA_BUILD_BENCH, never by those builds
#   NEEDS      outside dependencies of the module and its tests, by their
#              names in cmake/KelmoraDependencies.cmake
# A listed module whose folder has no CMakeLists.txt stops the configure.
function(kelmora_module dir)
  cmake_parse_arguments(ARG "SANITIZED;SANITIZER_DEPENDENCY;BENCH" "" "NEEDS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelmora_module(${dir}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "Kelmora: the module ${dir} is listed in CMakeLists.txt, "
                        "but ${dir}/CMakeLists.txt does not exist")
  endif()
  if(KELMORA_SANITIZE AND NOT ARG_SANITIZED AND NOT ARG_SANITIZER_DEPENDENCY)
    return()
  endif()
  if(KELMORA_SANITIZE AND ARG_SANITIZER_DEPENDENCY)
    set_property(GLOBAL APPEND PROPERTY KELMORA_DEPENDENCY_MODULES ${dir})
  endif()
  if(ARG_BENCH AND NOT KELMORA_BUILD_BENCH)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KELMORA_MODULES ${dir})
  set_property(GLOBAL PROPERTY KELMORA_MODULE_${dir}_NEEDS ${ARG_NEEDS})
endfunction()

# kelmora_add_modules()
# Finds what the listed modules need (every module builds tests, so GTest
# too), stops when something is missing, then adds the modules in order.
macro(kelmora_add_modules)
  get_property(_kelmora_modules GLOBAL PROPERTY KELMORA_MODULES)
  kelmora_require(GTest FOR "the tests")
  foreach(_kelmora_module ${_kelmora_modules})
    get_property(_kelmora_needs GLOBAL PROPERTY KELMORA_MODULE_${_kelmora_module}_NEEDS)
    kelmora_require(${_kelmora_needs} FOR ${_kelmora_module})
  endforeach()
  kelmora_check_requirements()
  get_property(_kelmora_dependency_modules GLOBAL PROPERTY KELMORA_DEPENDENCY_MODULES)
  foreach(_kelmora_module ${_kelmora_modules})
    if(_kelmora_module IN_LIST _kelmora_dependency_modules)
      # Built only as a dependency: kelmora_add_test declares no runs here.
      set(KELMORA_NO_TEST_RUNS TRUE)
      add_subdirectory(${_kelmora_module} EXCLUDE_FROM_ALL)
      unset(KELMORA_NO_TEST_RUNS)
    else()
      add_subdirectory(${_kelmora_module})
    endif()
  endforeach()
endmacro()

# kelmora_summary_note(<text>): a line for the summary at the end of the
# configure (a module's optional parts).
function(kelmora_summary_note text)
  set_property(GLOBAL APPEND PROPERTY KELMORA_SUMMARY_NOTES "${text}")
endfunction()

# kelmora_print_summary(): what this configure builds, and with what.
function(kelmora_print_summary)
  get_property(modules GLOBAL PROPERTY KELMORA_MODULES)
  get_property(tests GLOBAL PROPERTY KELMORA_TESTS)
  get_property(notes GLOBAL PROPERTY KELMORA_SUMMARY_NOTES)
  kelmora_found_dependencies(found)
  list(LENGTH modules module_count)
  list(LENGTH tests test_count)
  list(JOIN modules " " modules)
  list(JOIN found ", " found)
  set(sanitizer "none")
  if(KELMORA_SANITIZE)
    set(sanitizer "${KELMORA_SANITIZE} (only the modules marked SANITIZED)")
  endif()
  set(bench "off")
  if(KELMORA_BUILD_BENCH AND NOT KELMORA_SANITIZE)
    set(bench "on")
  endif()
  set(werror "off (KELMORA_WERROR)")
  if(CMAKE_COMPILE_WARNING_AS_ERROR)
    set(werror "errors on our own targets (generated code exempt)")
  endif()
  set(launcher "none")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher "${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
  set(text
    "Kelmora ${PROJECT_VERSION}: ${CMAKE_BUILD_TYPE} build in ${CMAKE_BINARY_DIR}\n"
    "   modules (${module_count}): ${modules}\n"
    "   sanitizer: ${sanitizer}\n"
    "   benchmarks: ${bench}\n"
    "   tests: ${test_count} CTest runs\n"
    "   warnings: ${werror}\n"
    "   compiler launcher: ${launcher}\n"
    "   dependencies: ${found}")
  foreach(note ${notes})
    string(APPEND text "\n   ${note}")
  endforeach()
  message(STATUS ${text})
endfunction()

# kelmora_shared_library(<name> SOURCES ... [EXPORT_MACRO <macro>])
# A SHARED library with hidden visibility. Its API is exported through the
# macro of the generated header <name>_export.h (default <NAME>_EXPORT), so
# two libraries may keep internal classes of the same name.
function(kelmora_shared_library name)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  string(TOUPPER "${name}" upper)
  if(NOT ARG_EXPORT_MACRO)
    set(ARG_EXPORT_MACRO "${upper}_EXPORT")
  endif()
  generate_export_header(${name}
    BASE_NAME ${name}
    EXPORT_MACRO_NAME ${ARG_EXPORT_MACRO}
    EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/export/${name}_export.h)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/export)
endfunction()

# kelmora_generate_protos(<out_srcs_var> <out_dir_var> PROTOS a.proto ...
#                         [EXPORT_MACRO <macro>] [IMPORT_DIRS dir ...])
# Runs protoc once per schema at build time (only when the schema changes);
# the generated sources compile without warnings (-w), so that warnings as
# errors hold for our own code only.
# With EXPORT_MACRO the generated classes carry that macro, which the owning
# library defines as default visibility, so the schema is compiled into
# exactly one shared library and every user links that library.
function(kelmora_generate_protos out_srcs out_dir)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO" "PROTOS;IMPORT_DIRS" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen_dir})
  set(cpp_out "${gen_dir}")
  if(ARG_EXPORT_MACRO)
    set(cpp_out "dllexport_decl=${ARG_EXPORT_MACRO}:${gen_dir}")
  endif()
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(stem ${abs} NAME_WE)
    set(include_args -I${dir})
    foreach(d ${ARG_IMPORT_DIRS})
      list(APPEND include_args -I${d})
    endforeach()
    add_custom_command(
      OUTPUT ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h
      COMMAND protobuf::protoc --cpp_out=${cpp_out} ${include_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${stem}.proto"
      VERBATIM)
    list(APPEND srcs ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h)
  endforeach()
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-w")
  set(${out_srcs} ${srcs} PARENT_SCOPE)
  set(${out_dir} ${gen_dir} PARENT_SCOPE)
endfunction()

# kelmora_add_test(<name>
#     SOURCES <file>... [LIBS <library>...] [GUI] [AUTOMOC]
#         [DEFINITIONS <NAME=value>...] [INCLUDES <folder>...]  |  PROGRAM <target>
#     [ARGS <argument>...]
#     [STANDIN] [DEPENDS <target>...]
#     [XVFB] [VARIANTS gbk|xvfb...]
#     [LABELS <label>...] [TIMEOUT <seconds>] [LOCKS <resource>...]
#     [ENVIRONMENT NAME=value...] [FOLDERS <folder>...]
#     [TSAN_SUPPRESSIONS <name>...] [TSAN_ENVIRONMENT NAME=value...])
#
# One test, run by CTest in a working folder of its own under
# <build>/testwork/<name>, with KELMORA_BIN_DIR naming the folder of the
# build's programs and QT_QPA_PLATFORM=offscreen.
#   SOURCES   builds the GoogleTest program <name> from these sources, linked
#             with LIBS and GoogleTest's main() (GUI: the QApplication main()
#             of testsupport::gui instead). PROGRAM runs a program built
#             elsewhere instead (a screenshot program, a benchmark).
#   AUTOMOC   the program's sources go through Qt's moc (a Q_OBJECT class in
#             a test file that includes "<file>.moc").
#   DEFINITIONS  compile definitions of the program (paths of programs and
#             files it uses; generator expressions allowed).
#   INCLUDES  further include folders of the program.
#   STANDIN   the test starts kelmora-standin; DEPENDS names further
#             programs it starts. Building the test builds them first. A
#             program built from SOURCES then fails the running test on the
#             stand-in kit's errors (standin/fixture.h), among them a
#             stand-in that does not end cleanly when it is stopped.
#   VARIANTS  the same program runs again as <name>_<variant>, each run in a
#             folder of its own and labelled with its variant:
#               gbk   with the local code page set to GBK (KELMORA_CODEPAGE)
#               xvfb  on an X server of its own (testing/support/with-xvfb,
#                     QT_QPA_PLATFORM=xcb)
#   XVFB      the plain run itself goes on an X server of its own, for a
#             test that needs one (labelled xvfb too).
#   LABELS    CTest labels of every run ("slow": waits real intervals of
#             10 s or more; "bench": a benchmark's quick run).
#   TIMEOUT   seconds per run (default 300); a sanitizer build allows three
#             times as long (its code runs several times slower).
#   LOCKS     CTest resource locks: runs that name the same resource never
#             run at once.
#   ENVIRONMENT  further NAME=value pairs of every run; <WORK> in a value
#             stands for the run's own working folder. NAME@variant=value
#             applies to that variant's run only.
#   FOLDERS   folders made inside each run's working folder at configure
#             time, for a run that needs them to exist (HOME=<WORK>/home with
#             FOLDERS home).
#   TSAN_SUPPRESSIONS  in the ThreadSanitizer build, every run reads the
#             suppressions of testing/sanitizers/tsan_<name>.supp (several
#             are joined into one file of the build), through the TSAN_OPTIONS
#             of scripts/test (halt_on_error=1 second_deadlock_stack=1) plus
#             suppressions=<file>. The other builds only check that the files
#             exist.
#   TSAN_ENVIRONMENT  further NAME=value pairs of every run in the
#             ThreadSanitizer build only (after ENVIRONMENT, so they win):
#             a filter that leaves out tests the sanitizer cannot judge.
# In a module built only as a sanitizer build's dependency the program is
# still defined (outside the default build) but no run is declared. A caller
# that sets KELMORA_NO_TEST_VARIANTS declares the plain run only (the subset
# of a module's tests that its sanitizer builds run once).
function(kelmora_add_test name)
  cmake_parse_arguments(ARG "GUI;STANDIN;XVFB;AUTOMOC" "PROGRAM;TIMEOUT"
    "SOURCES;LIBS;DEFINITIONS;INCLUDES;ARGS;DEPENDS;VARIANTS;LABELS;LOCKS;ENVIRONMENT;FOLDERS;TSAN_SUPPRESSIONS;TSAN_ENVIRONMENT"
    ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelmora_add_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_SOURCES AND ARG_PROGRAM OR NOT ARG_SOURCES AND NOT ARG_PROGRAM)
    message(FATAL_ERROR "kelmora_add_test(${name}): give either SOURCES or PROGRAM")
  endif()
  if(ARG_PROGRAM AND (ARG_AUTOMOC OR ARG_DEFINITIONS OR ARG_INCLUDES OR ARG_LIBS OR ARG_GUI))
    message(FATAL_ERROR "kelmora_add_test(${name}): LIBS, GUI, AUTOMOC, DEFINITIONS and INCLUDES "
                        "build a program from SOURCES; ${ARG_PROGRAM} is built elsewhere")
  endif()

  if(ARG_SOURCES)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest Threads::Threads)
    if(ARG_GUI)
      target_link_libraries(${name} PRIVATE testsupport::gui)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    if(ARG_AUTOMOC)
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
    endif()
    if(ARG_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    endif()
    if(ARG_INCLUDES)
      target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    endif()
    set(program ${name})
  else()
    set(program ${ARG_PROGRAM})
  endif()
  if(ARG_STANDIN)
    list(APPEND ARG_DEPENDS kelmora-standin)
    if(ARG_SOURCES)
      target_link_libraries(${name} PRIVATE standin_test_failures)
    endif()
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${program} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(KELMORA_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  if(KELMORA_NO_TEST_VARIANTS)
    set(ARG_VARIANTS)
  endif()
  kelmora_tsan_environment(tsan_env "${name}" "${ARG_TSAN_SUPPRESSIONS}" "${ARG_TSAN_ENVIRONMENT}")

  if(KELMORA_NO_TEST_RUNS)
    return()
  endif()

  # The plain run first, then each variant.
  foreach(variant "" ${ARG_VARIANTS})
    set(run ${name})
    set(command $<TARGET_FILE:${program}> ${ARG_ARGS})
    set(env QT_QPA_PLATFORM=offscreen KELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin)
    set(labels ${ARG_LABELS})
    set(kind ${variant})
    if(variant)
      set(run ${name}_${variant})
      list(APPEND labels ${variant})
    elseif(ARG_XVFB)
      set(kind xvfb)
      list(APPEND labels xvfb)
    endif()
    if(kind STREQUAL "gbk")
      list(APPEND env KELMORA_CODEPAGE=GBK)
    elseif(kind STREQUAL "xvfb")
      kelmora_require(Xvfb FOR ${run})
      kelmora_check_requirements()
      list(REMOVE_ITEM env QT_QPA_PLATFORM=offscreen)
      list(APPEND env QT_QPA_PLATFORM=xcb)
      set(command ${CMAKE_SOURCE_DIR}/testing/support/with-xvfb ${command})
    elseif(kind)
      message(FATAL_ERROR "kelmora_add_test(${name}): no variant is called '${kind}' (gbk, xvfb)")
    endif()

    set(work ${CMAKE_BINARY_DIR}/testwork/${run})
    file(MAKE_DIRECTORY ${work})
    foreach(folder ${ARG_FOLDERS})
      file(MAKE_DIRECTORY ${work}/${folder})
    endforeach()
    foreach(pair ${ARG_ENVIRONMENT})
      string(REPLACE "<WORK>" "${work}" pair "${pair}")
      if(pair MATCHES "^([A-Za-z_][A-Za-z0-9_]*)@([a-z]+)=(.*)$")
        if(CMAKE_MATCH_2 STREQUAL variant)
          list(APPEND env "${CMAKE_MATCH_1}=${CMAKE_MATCH_3}")
        endif()
      else()
        list(APPEND env "${pair}")
      endif()
    endforeach()
    list(APPEND env ${tsan_env})
    add_test(NAME ${run} COMMAND ${command} WORKING_DIRECTORY ${work})
    set_tests_properties(${run} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
    if(labels)
      set_tests_properties(${run} PROPERTIES LABELS "${labels}")
    endif()
    if(ARG_LOCKS)
      set_tests_properties(${run} PROPERTIES RESOURCE_LOCK "${ARG_LOCKS}")
    endif()
    set_property(GLOBAL APPEND PROPERTY KELMORA_TESTS ${run})
  endforeach()
endfunction()

# kelmora_tsan_environment(<out_var> <test> <suppression names> <pairs>)
# The environment entries that a test's runs take in the ThreadSanitizer
# build (see TSAN_SUPPRESSIONS and TSAN_ENVIRONMENT of kelmora_add_test);
# empty in the other builds.
function(kelmora_tsan_environment out test names pairs)
  set(dir ${CMAKE_SOURCE_DIR}/testing/sanitizers)
  set(files)
  foreach(supp ${names})
    if(NOT EXISTS ${dir}/tsan_${supp}.supp)
      message(FATAL_ERROR "kelmora_add_test(${test}): no suppressions called '${supp}' "
                          "(testing/sanitizers/tsan_${supp}.supp)")
    endif()
    list(APPEND files ${dir}/tsan_${supp}.supp)
  endforeach()
  set(env)
  if(KELMORA_SANITIZE STREQUAL "thread")
    list(LENGTH files count)
    if(count EQUAL 1)
      set(file ${files})
    elseif(count GREATER 1)
      # One file of the build holds them all (the sanitizer reads one); a
      # change to any of them configures again.
      list(JOIN names "+" joined)
      set(file ${CMAKE_BINARY_DIR}/sanitizers/tsan_${joined}.supp)
      set(text)
      foreach(f ${files})
        file(READ ${f} part)
        string(APPEND text "# ${f}\n${part}\n")
      endforeach()
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
    endif()
    if(files)
      list(APPEND env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${file}")
    endif()
    list(APPEND env ${pairs})
  endif()
  set(${out} ${env} PARENT_SCOPE)
endfunction()

# kelmora_target_protos(<target> EXPORT_MACRO <macro> PROTOS a.proto ...
#                       [IMPORT_DIRS dir ...])
# Compiles the schemas into <target>, the one library that owns them: the
# generated classes are exported through <macro> (defined for the library
# and for every user of its headers), and the generated headers are on the
# target's public include path.
function(kelmora_target_protos target)
  cmake_parse_arguments(ARG "" "EXPORT_MACRO" "PROTOS;IMPORT_DIRS" ${ARGN})
  kelmora_generate_protos(srcs gen_dir
    PROTOS ${ARG_PROTOS}
    IMPORT_DIRS ${ARG_IMPORT_DIRS}
    EXPORT_MACRO ${ARG_EXPORT_MACRO})
  target_sources(${target} PRIVATE ${srcs})
  target_compile_definitions(${target} PUBLIC
    "${ARG_EXPORT_MACRO}=__attribute__((visibility(\"default\")))")
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()

# kelmora_drawn_pictures(<out_cpp_var> NAME <name> PROGRAM <target> QRC <file.qrc> WHAT <text>)
# Pictures drawn at build time and compiled in as Qt resources: the drawing
# program <target> writes the files that the qrc's <file> entries name into
# <binary dir>/art, and rcc compiles the qrc into qrc_<name>.cpp, whose path
# lands in <out_cpp_var> for the owning target's sources. WHAT names the
# owner in the build's messages ("the desktop's").
function(kelmora_drawn_pictures out_cpp)
  cmake_parse_arguments(ARG "" "NAME;PROGRAM;QRC;WHAT" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/art)
  get_filename_component(qrc_file ${ARG_QRC} NAME)
  file(STRINGS ${ARG_QRC} entries REGEX "</file>")
  set(pictures)
  foreach(entry ${entries})
    string(REGEX REPLACE ".*>([^<>]*)</file>.*" "\\1" picture "${entry}")
    list(APPEND pictures ${dir}/${picture})
  endforeach()
  configure_file(${ARG_QRC} ${dir}/${qrc_file} COPYONLY)
  # In the sanitizer builds the drawing programs carry the sanitizer too; the
  # font system of Qt keeps memory to the end of a program, which is not a
  # leak of the drawing.
  add_custom_command(
    OUTPUT ${pictures}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${ARG_PROGRAM}> ${dir}
    DEPENDS ${ARG_PROGRAM}
    COMMENT "Drawing ${ARG_WHAT} pictures"
    VERBATIM)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/qrc_${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND Qt5::rcc --name ${ARG_NAME} --output ${cpp} ${dir}/${qrc_file}
    DEPENDS ${pictures} ${dir}/${qrc_file}
    COMMENT "Compiling ${ARG_WHAT} resources"
    VERBATIM)
  set(${out_cpp} ${cpp} PARENT_SCOPE)
endfunction()
