# The restore manager and its worker (sources in restore/, built into steward_agent by the
# session fragment's glob); they unpack 7z archives through SevenZip and ZIP archives through libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  CALL target_link_libraries steward_agent PUBLIC SevenZip PkgConfig::LIBZIP)

vaultory_test(steward_restore_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/restore_test.cpp
  LIBS steward_agent testing_sandbox)

vaultory_test(steward_restore_unpack_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/restore_unpack_test.cpp
  LIBS steward_agent testing_sandbox uplift_zip_fixtures)

vaultory_test(steward_restore_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/restore_peer_test.cpp
  LIBS steward_agent testing_sandbox testing_backupserver testing_azurite uplift_zip_fixtures
  TIMEOUT 600)
