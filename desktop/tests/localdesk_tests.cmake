# Tests of the my-desktop page and the end of downloads, against the
# app-store stand-in; also in the ThreadSanitizer build (the download-rate
# callback runs on threads of the test). Included by this folder's
# CMakeLists.txt, after desk_gui_test.
desk_gui_test(desktop_localdesk_tests SOURCES localdesk_tests.cpp desk_test_support.h)


# The store road end to end: the real release watcher and updater against the
# stand-ins, in a run folder of its own (real time, a minute or two). The
# updater's rate service listens on the release watcher's fixed ports.
if(NOT KELMORA_SANITIZE)
  desk_gui_test(desktop_store_road_tests SOURCES store_road_tests.cpp
    DEPENDS update standin_seed_desktop
    LABELS slow TIMEOUT 600
    LOCKS rate_ports)
endif()
