# Window stub: a window of another program on the bus that records what arrives.
add_executable(vaultory-window-stub ${CMAKE_CURRENT_LIST_DIR}/window_stub.cpp)
target_link_libraries(vaultory-window-stub PRIVATE platform)
