# Tests of the HTTP downloads, the web pages and the configuration dialog.
# Included by this folder's CMakeLists.txt, after desk_gui_test.

# The download engine alone (no Qt), also in the sanitizer builds.
kelmora_add_test(desktop_http_transfer_tests SOURCES http_transfers_tests.cpp
  LIBS KelmoraHttpTransfers standinkit)
add_dependencies(desktop_http_transfer_tests kelmora-standin)

if(KELMORA_SANITIZE)
  return()
endif()

# The download list with real downloads.
desk_gui_test(desktop_download_list_tests SOURCES download_list_tests.cpp LIBS standinkit)
set_target_properties(desktop_download_list_tests PROPERTIES AUTOMOC ON)
add_dependencies(desktop_download_list_tests kelmora-standin)
