# Tests of the store pages against the app-store stand-in at 127.0.0.49;
# also in the sanitizer builds (loader threads, repaints queued from poll
# threads). Included by this folder's CMakeLists.txt, after desk_gui_test.
# The apps page in a process of its own, for the test of a hostile
# catalogue (its peak memory, that it does not crash).
add_executable(desk_store_probe store_probe.cpp)
target_link_libraries(desk_store_probe PRIVATE KelmoraDesk Qt5::Test)
desk_gui_test(desktop_store_pages_tests SOURCES store_pages_tests.cpp desk_test_support.h
  LIBS testsupport::process ZLIB::ZLIB DEPENDS desk_store_probe)
if(KELMORA_SANITIZE STREQUAL "thread")
  # The poll threads queue repaints through Qt, whose own locks the sanitizer
  # cannot see: those frames are passed over (tsan_qt.supp). Errors still
  # stop the test.
  set_property(TEST desktop_store_pages_tests APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizers/tsan_qt.supp")
endif()
