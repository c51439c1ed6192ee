# The wxWidgets bridge of the loop and the wxWidgets UI: a library of their own, so that programs
# without a GUI never link wx.
find_package(wxWidgets REQUIRED COMPONENTS core base)
add_library(platform_wx STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wx/asserts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wx/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wx/ui_wx.cpp)
target_link_libraries(platform_wx PUBLIC platform ${wxWidgets_LIBRARIES})
target_include_directories(platform_wx SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(platform_wx PUBLIC ${wxWidgets_DEFINITIONS})
target_compile_options(platform_wx PUBLIC ${wxWidgets_CXX_FLAGS})
