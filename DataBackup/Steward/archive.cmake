# Archives of the engine: update callback and locked files, product database dumps.
add_library(steward_archive STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine/ArchiveCallback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/ProductDump.cpp)
target_include_directories(steward_archive PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(steward_archive PUBLIC SevenZip Dbshim common platform fmt::fmt)

vaultory_test(steward_archive_callback_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/archive_callback_test.cpp
  LIBS steward_archive testing_sandbox testing_recording_stub)
vaultory_test(steward_product_dump_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/product_dump_test.cpp
  LIBS steward_archive testing_sandbox testing_mariadb testing_recording_stub
  TIMEOUT 600)
