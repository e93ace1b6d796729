# The sign-on library's window kit: frameless bases, message boxes with
# their coded table, kit buttons and labels, and the kit's pictures.
# Included by signon/CMakeLists.txt; sets SIGNON_KIT_SOURCES.

set(kit_dir ${CMAKE_CURRENT_SOURCE_DIR}/kit)

# The pictures are drawn by a small program at build time and compiled in as
# Qt resources (":/Image/SysButton/...", ":/DvSource/DvSkin2.0/...").
add_executable(signon_art ${kit_dir}/art/draw_signon_art.cpp)
target_link_libraries(signon_art PRIVATE Qt5::Gui)
target_include_directories(signon_art PRIVATE ${CMAKE_SOURCE_DIR}/support/widgets/art)
kelmora_drawn_pictures(signon_art_cpp NAME signon PROGRAM signon_art QRC ${kit_dir}/art/signon.qrc
  WHAT "the sign-on kit's")

set(SIGNON_KIT_SOURCES
  include/signon/CBasicMsgDlg.h
  include/signon/CComDlgControl.h
  include/signon/CDvBasicButton.h
  include/signon/CDvLabel.h
  include/signon/CheckNumBtn.h
  include/signon/CPushButton.h
  include/signon/FramelessDlg.h
  include/signon/KitLook.h
  include/signon/ShadowFrame.h
  include/signon/ThisMessageBox.h
  kit/CBasicMsgDlg.cpp
  kit/CComDlgControl.cpp
  kit/CDvBasicButton.cpp
  kit/CDvLabel.cpp
  kit/CheckNumBtn.cpp
  kit/CPushButton.cpp
  kit/FramelessDlg.cpp
  kit/KitLook.cpp
  kit/ShadowFrame.cpp
  kit/ThisMessageBox.cpp
  ${signon_art_cpp})
