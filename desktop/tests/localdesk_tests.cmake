# Tests of the my-desktop page and the end of downloads, against the
# app-store stand-in; also in the ThreadSanitizer build (the download-rate
# callback runs on threads of the test). Included by this folder's
# CMakeLists.txt, after desk_gui_test.
desk_gui_test(desktop_localdesk_tests SOURCES localdesk_tests.cpp desk_test_support.h)

