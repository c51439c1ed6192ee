# The UI seam: the recording implementation (unit) and, under a display, the wxWidgets bridge
# and UI (gui; the suite runs under xvfb-run).
vaultory_test(platform_ui_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp
  LIBS platform)

vaultory_test(platform_wx_test LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wx_test.cpp
  LIBS platform_wx testing_sandbox testing_wxtest)
add_dependencies(platform_wx_test platform_test_peer)
