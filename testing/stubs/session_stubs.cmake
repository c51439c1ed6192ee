# The argv-recording stub of the watchdog, remote-support and post-install tests:
# vaultory-stub-argv records its argv (to $VAULTORY_STUB_LOG) and exits as told;
# testing_stub_records reads its records and puts stub programs in place.
add_library(testing_stub_records STATIC ${CMAKE_CURRENT_LIST_DIR}/StubRecords.cpp)
target_include_directories(testing_stub_records PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(testing_stub_records PUBLIC platform)
target_compile_definitions(testing_stub_records PRIVATE VAULTORY_BINARY_DIR="${CMAKE_BINARY_DIR}")

add_executable(vaultory-stub-argv ${CMAKE_CURRENT_LIST_DIR}/RecordingArgvStub.cpp)
target_link_libraries(vaultory-stub-argv PRIVATE testing_stub_records)
