# Build helpers shared by every module.
include(GenerateExportHeader)
include(KelmoraFileVersion)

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
# Runs protoc once per schema at build time (only when the schema changes).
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
  set(${out_srcs} ${srcs} PARENT_SCOPE)
  set(${out_dir} ${gen_dir} PARENT_SCOPE)
endfunction()

# kelmora_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest binary registered as one CTest test that runs in its own
# temporary working folder under the build tree.
function(kelmora_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(work ${CMAKE_BINARY_DIR}/testwork/${name})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${work})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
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
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-w")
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
