# Archives of the engine (engine/*.cpp join steward_agent through session.cmake): update callback
# and locked files, product database dumps, collection and archive building, upload and retries,
# end of run. Linked once steward_agent exists.
cmake_language(DEFER CALL target_link_libraries steward_agent PUBLIC SevenZip Shutgate)

vaultory_test(steward_archive_callback_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/archive_callback_test.cpp
  LIBS steward_agent testing_sandbox testing_stub_records)
vaultory_test(steward_product_dump_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/product_dump_test.cpp
  LIBS steward_agent testing_sandbox testing_mariadb testing_stub_records
  TIMEOUT 600)
vaultory_test(steward_collect_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/collect_test.cpp
  LIBS steward_agent testing_sandbox)
vaultory_test(steward_archive_builder_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/archive_builder_test.cpp
  LIBS steward_agent testing_sandbox testing_stub_records)
vaultory_test(steward_quota_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/quota_test.cpp
  LIBS steward_agent testing_sandbox)
vaultory_test(steward_end_of_run_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/end_of_run_test.cpp
  LIBS steward_agent testing_sandbox)
vaultory_test(steward_run_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/run_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver testing_azurite testing_stub_records
  TIMEOUT 600)
add_dependencies(steward_archive_callback_test vaultory-stub-argv)
add_dependencies(steward_product_dump_test vaultory-stub-argv)
add_dependencies(steward_archive_builder_test vaultory-stub-argv)
add_dependencies(steward_run_peer_test vaultory-stub-argv)
