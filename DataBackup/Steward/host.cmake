# The program Steward: its window and login (host/), the headless UI, main.cpp.
add_library(steward_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host/StewardWnd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/CopyData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/UpdateCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/HeadlessUi.cpp)
find_package(pugixml REQUIRED)
target_link_libraries(steward_host PUBLIC steward_agent steward_ui_model pugixml::pugixml CURL::libcurl)

add_executable(Steward ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Steward PRIVATE steward_host steward_ui_view platform_wx)
add_dependencies(Steward steward_art)
