# The recording stub program and its helper library (see StubRecords.h):
# vaultory-stub-argv records how it was started and ends as told (environment or its own script);
# testing_stub_records reads its records and puts stub programs in place. A test that starts the
# stub adds add_dependencies(<test> vaultory-stub-argv).
add_library(testing_stub_records STATIC ${CMAKE_CURRENT_LIST_DIR}/StubRecords.cpp)
target_include_directories(testing_stub_records PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(testing_stub_records PUBLIC platform)
target_compile_definitions(testing_stub_records PRIVATE VAULTORY_BINARY_DIR="${CMAKE_BINARY_DIR}")

add_executable(vaultory-stub-argv ${CMAKE_CURRENT_LIST_DIR}/RecordingArgvStub.cpp)
target_link_libraries(vaultory-stub-argv PRIVATE testing_stub_records)
