# Tests of the store pages against the app-store stand-in at 127.0.0.41;
# also in the sanitizer builds (loader threads, repaints queued from poll
# threads). Included by this folder's CMakeLists.txt, after desk_gui_test.
desk_gui_test(desktop_store_pages_tests SOURCES store_pages_tests.cpp desk_test_support.h)
