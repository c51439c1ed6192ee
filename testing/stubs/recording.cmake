# Recording stub: records its arguments, exits as scripted, can act as the locked-file copy helper.
add_executable(vaultory-recording-stub ${CMAKE_CURRENT_LIST_DIR}/recording_stub.cpp)
add_library(testing_recording_stub STATIC ${CMAKE_CURRENT_LIST_DIR}/RecordingStub.cpp)
target_include_directories(testing_recording_stub PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(testing_recording_stub PRIVATE VAULTORY_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(testing_recording_stub vaultory-recording-stub)
