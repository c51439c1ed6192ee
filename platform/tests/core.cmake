# Tests of the platform core: text, clock, files, registry store, profile, drive map, locks, shared blocks.
vaultory_test(platform_text_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_clock_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp
  LIBS platform)
vaultory_test(platform_fs_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_registry_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_profile_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_winpath_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winpath_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_lock_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lock_test.cpp
  LIBS platform testing_sandbox)
vaultory_test(platform_shm_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shm_test.cpp
  LIBS platform testing_sandbox)
