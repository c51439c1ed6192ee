# The agent's cloud storage client.
add_library(steward_cloud STATIC ${CMAKE_CURRENT_LIST_DIR}/QVAzure.cpp)
target_include_directories(steward_cloud PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(steward_cloud PUBLIC CloudBlob common platform)

vaultory_test(qvazure_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qvazure_test.cpp
  LIBS steward_cloud testing_azurite testing_sandbox
  TIMEOUT 600)
