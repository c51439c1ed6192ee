# The message bus, the event loop and processes. platform_test_peer is the second process.
add_executable(platform_test_peer ${CMAKE_CURRENT_LIST_DIR}/bus_peer.cpp)
target_link_libraries(platform_test_peer PRIVATE platform)

vaultory_test(platform_bus_wire_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_wire_test.cpp
  LIBS platform)

vaultory_test(platform_loop_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_test.cpp
  LIBS platform testing_sandbox)

vaultory_test(platform_bus_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_test.cpp
  LIBS platform testing_sandbox)
add_dependencies(platform_bus_test platform_test_peer)

vaultory_test(platform_process_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS platform testing_sandbox)
add_dependencies(platform_process_test platform_test_peer)
