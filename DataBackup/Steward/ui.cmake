# The agent's windows: a display-free model per window (steward_ui_model, no wx) and its wx view
# beside it (steward_ui_view). The pictures are drawn in code (ui/StewardArt.cpp); the icon file
# the tray needs is written at build time by steward-artgen.
add_library(steward_ui_model STATIC
  ui/TaskbarNotifier.cpp
  ui/BarChart.cpp
  ui/SystemOffDialog.cpp
  ui/SplashScreen.cpp
  ui/LoginDialog.cpp
  ui/TrayMenu.cpp)
target_include_directories(steward_ui_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(steward_ui_model PUBLIC common platform fmt::fmt)

add_library(steward_ui_view STATIC
  ui/StewardArt.cpp
  ui/SkinFrame.cpp
  ui/TaskbarNotifierView.cpp
  ui/BarChartView.cpp
  ui/SystemOffDialogView.cpp
  ui/SplashScreenView.cpp
  ui/LoginDialogView.cpp)
target_link_libraries(steward_ui_view PUBLIC steward_ui_model common_ui platform_wx)

add_executable(steward-artgen ui/ArtGen.cpp)
target_link_libraries(steward-artgen PRIVATE steward_ui_view)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/Steward.png
  COMMAND steward-artgen ${CMAKE_BINARY_DIR}/bin
  DEPENDS steward-artgen
  COMMENT "Drawing the agent's pictures")
add_custom_target(steward_art ALL DEPENDS ${CMAKE_BINARY_DIR}/bin/Steward.png)

# A program that opens one window at a time, for a look by hand.
add_executable(steward-ui-demo ui/UiDemo.cpp)
target_link_libraries(steward-ui-demo PRIVATE steward_ui_view Relaycall)
add_dependencies(steward-ui-demo steward_art)

vaultory_test(steward_ui_model_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/tests/ModelTest.cpp
  LIBS steward_ui_model)
vaultory_test(steward_ui_view_test LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/tests/ViewTest.cpp
  LIBS steward_ui_view testing_wxtest testing_sandbox testing_backupserver Relaycall common)
add_dependencies(steward_ui_view_test steward_art)
