# The product-database cipher helper: a separate program because it carries its own SQLite
# (SQLCipher), which cannot share a process with the system SQLite that Dbshim links.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
add_executable(vaultory-dbcipher ${CMAKE_CURRENT_LIST_DIR}/cipher/dbcipher_main.cpp)
target_link_libraries(vaultory-dbcipher PRIVATE PkgConfig::SQLCIPHER)
target_compile_definitions(vaultory-dbcipher PRIVATE SQLITE_HAS_CODEC)
if(TARGET Dbshim)
  add_dependencies(Dbshim vaultory-dbcipher)
endif()
# The key of the product files is a setting (platform registry store).
if(TARGET Dbshim)
  target_link_libraries(Dbshim PUBLIC platform)
endif()
