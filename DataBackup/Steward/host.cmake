# The program Steward: its window and login (host/), the headless UI, main.cpp.
add_library(steward_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host/StewardWnd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/CopyData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/UpdateCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/HeadlessUi.cpp)
find_package(pugixml REQUIRED)
target_link_libraries(steward_host PUBLIC steward_agent steward_ui_model UpdateList pugixml::pugixml CURL::libcurl)

add_executable(Steward ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(Steward PRIVATE steward_host ${CMAKE_DL_LIBS})
# Its windows, loaded only with a display: a module of its own that keeps what it takes from the
# static libraries to itself (it exports only its entry).
add_library(StewardWindows MODULE ${CMAKE_CURRENT_LIST_DIR}/WindowsApp.cpp)
set_target_properties(StewardWindows PROPERTIES PREFIX "")
find_package(X11 REQUIRED)
target_link_libraries(StewardWindows PRIVATE steward_host steward_ui_view platform_wx platform_xsmp X11::X11)
target_link_options(StewardWindows PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,defs)
add_dependencies(Steward StewardWindows steward_art)

# The install step.
add_executable(vaultory-install ${CMAKE_CURRENT_LIST_DIR}/install/install_main.cpp)
target_link_libraries(vaultory-install PRIVATE steward_host)

# The agent on a machine of its own (demo and the program's tests).
add_library(steward_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/demo/AgentRig.cpp)
target_link_libraries(steward_rig PUBLIC steward_host testing_backupserver testing_azurite Syncwright)

add_executable(steward-demo ${CMAKE_CURRENT_LIST_DIR}/demo/steward_demo.cpp)
target_link_libraries(steward-demo PRIVATE steward_rig Bridgeway testing_sandbox)
add_dependencies(steward-demo Steward vaultory-install)

# The install folder on its own: what the installed programs load, and the agent's work with the
# build folder hidden.
vaultory_test(install_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install/tests/install_test.cpp
  LIBS steward_rig Bridgeway testing_sandbox
  TIMEOUT 300)
add_dependencies(install_test Steward StewardWindows vaultory-install vaultory-dbcipher Vaultory Warden Uplift Kickoff
  Assistline Postlude)

vaultory_test(steward_process_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/steward_process_test.cpp
  LIBS steward_rig Bridgeway testing_sandbox testing_stub_records testing_updateserver
  TIMEOUT 600)
add_dependencies(steward_process_test Steward vaultory-install vaultory-stub-window vaultory-stub-argv)

# Two PCs of one account, each agent a process on a machine root of its own.
vaultory_test(steward_two_pcs_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/two_pcs_test.cpp
  LIBS steward_rig Bridgeway testing_azurite
  TIMEOUT 600)
add_dependencies(steward_two_pcs_test Steward vaultory-install)

# The agent killed at random points and beside failing peers, its update against a failing update
# server (VAULTORY_CRASH_KILLS and VAULTORY_FAULT_RUNS make the long runs).
vaultory_test(steward_crash_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/steward_crash_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/steward_update_fault_test.cpp
  LIBS steward_rig Bridgeway testing_updateserver uplift_zip_fixtures
  TIMEOUT 900)
add_dependencies(steward_crash_test Steward vaultory-install Uplift Kickoff)

vaultory_test(steward_host_unit_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/host_unit_test.cpp
  LIBS steward_host testing_sandbox)

vaultory_test(steward_snapshot_peer_test LABEL peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/snapshot_peer_test.cpp
  LIBS steward_agent testing_azurite testing_backupserver
  TIMEOUT 600)

vaultory_test(steward_display_test LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/steward_display_test.cpp
  LIBS steward_rig testing_sessionmanager testing_xdesk
  TIMEOUT 300)
add_dependencies(steward_display_test Steward vaultory-install)

# The installed agent with its windows on a display of the test's own, driven by bus messages and
# real X input, checked on screenshots.
vaultory_test(steward_windows_test LABEL gui
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/steward_windows_test.cpp
  LIBS steward_rig Bridgeway testing_xdesk
  TIMEOUT 300)
add_dependencies(steward_windows_test Steward vaultory-install steward-ui-demo)
