# Tests of the app item kit, the store item and the download queue; also in
# the ThreadSanitizer build (progress and download ends come from threads).
# Included by this folder's CMakeLists.txt, after desk_gui_test.
desk_gui_test(desktop_store_items_tests SOURCES store_items_tests.cpp desk_test_support.h)
