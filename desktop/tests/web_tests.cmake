# Tests of the HTTP downloads, the web pages and the configuration dialog.
# Included by this folder's CMakeLists.txt, after desk_gui_test.

if(KELMORA_SANITIZE)
  return()
endif()

# The download engine alone (no Qt).
kelmora_add_test(desktop_http_transfer_tests SOURCES http_transfers_tests.cpp
  LIBS KelmoraHttpTransfers standinkit)
add_dependencies(desktop_http_transfer_tests kelmora-standin)

# The download list with real downloads.
desk_gui_test(desktop_download_list_tests SOURCES download_list_tests.cpp LIBS standinkit)
set_target_properties(desktop_download_list_tests PROPERTIES AUTOMOC ON)
add_dependencies(desktop_download_list_tests kelmora-standin)

# The configuration dialog in the main window against two hub stand-ins.
desk_gui_test(desktop_config_dialog_tests SOURCES config_dialog_tests.cpp)

# The web pages in QtWebKit on a private X server, with the HTTP stand-in as
# their proxy; HOME is the test's own (the user's download folder).
add_executable(desktop_web_pages_tests web_pages_tests.cpp desk_test_support.h)
set_target_properties(desktop_web_pages_tests PROPERTIES AUTOMOC ON)
target_link_libraries(desktop_web_pages_tests PRIVATE KelmoraDesk kelmora_gui_test_support standinkit Qt5::Test
                                                      GTest::gtest Threads::Threads)
add_dependencies(desktop_web_pages_tests kelmora-standin)
set(web_pages_work ${CMAKE_BINARY_DIR}/testwork/desktop_web_pages_tests)
file(MAKE_DIRECTORY ${web_pages_work}/home)
add_test(NAME desktop_web_pages_tests
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_with_xvfb.sh $<TARGET_FILE:desktop_web_pages_tests>
         WORKING_DIRECTORY ${web_pages_work})
set_tests_properties(desktop_web_pages_tests PROPERTIES TIMEOUT 300 ENVIRONMENT
  "HOME=${web_pages_work}/home;KELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KELMORA_SCREENSHOT_DIR=${desk_screenshots};KELMORA_LOGIN_KEY_FILE=${web_pages_work}/login.key")
