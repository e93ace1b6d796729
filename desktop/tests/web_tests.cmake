# Tests of the HTTP downloads, the web pages and the configuration dialog.
# Included by this folder's CMakeLists.txt, after desk_gui_test.

# The download engine alone (no Qt), also in the sanitizer builds: its
# worker thread meets the GUI thread's commands and the sinks.
kelmora_add_test(desktop_http_transfer_tests SOURCES http_transfers_tests.cpp
  LIBS KelmoraHttpTransfers standinkit testsupport::wait
  STANDIN)

if(KELMORA_SANITIZE)
  return()
endif()

# The download list with real downloads.
desk_gui_test(desktop_download_list_tests SOURCES download_list_tests.cpp)
set_target_properties(desktop_download_list_tests PROPERTIES AUTOMOC ON)

# The configuration dialog in the main window against two hub stand-ins.
desk_gui_test(desktop_config_dialog_tests SOURCES config_dialog_tests.cpp)

# The web pages in QtWebKit on an X server of its own, with the HTTP stand-in
# as their proxy; HOME is the run's own (the user's download folder).
desk_gui_test(desktop_web_pages_tests SOURCES web_pages_tests.cpp desk_test_support.h
  XVFB
  ENVIRONMENT HOME=<WORK>/home)
set_target_properties(desktop_web_pages_tests PROPERTIES AUTOMOC ON)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/testwork/desktop_web_pages_tests/home)
