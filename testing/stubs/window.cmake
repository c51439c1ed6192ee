# Recording stub window program for process tests.
add_executable(vaultory-stub-window ${CMAKE_CURRENT_LIST_DIR}/StubWindow.cpp)
target_link_libraries(vaultory-stub-window PRIVATE platform)
