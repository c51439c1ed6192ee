vaultory_test(platform_root_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/root_test.cpp
  LIBS platform testing_sandbox)
