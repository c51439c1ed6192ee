vaultory_test(platform_power_test LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/power_test.cpp
  LIBS platform testing_sandbox)
