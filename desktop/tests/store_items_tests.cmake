# Tests of the app item kit, the store item and the download queue; also in
# the ThreadSanitizer build (progress and download ends come from threads).
# Included by this folder's CMakeLists.txt, after desk_gui_test.
desk_gui_test(desktop_store_items_tests SOURCES store_items_tests.cpp desk_test_support.h)
if(KELMORA_SANITIZE STREQUAL "thread")
  # Poll threads queue calls to the GUI thread through Qt, whose own locks the
  # sanitizer cannot see (Qt is not built with it): those copies are not
  # judged. Errors still stop the test.
  set_property(TEST desktop_store_items_tests APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizers/tsan_qt.supp")
endif()
