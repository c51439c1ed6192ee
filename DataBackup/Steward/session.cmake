# The agent's session, the engine core (queues, workers, progress block, run logs, reports).
file(GLOB _steward_agent_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/session/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restore/*.cpp)
find_package(CURL REQUIRED)
find_package(BZip2 REQUIRED)
find_package(ZLIB REQUIRED)
add_library(steward_agent STATIC ${_steward_agent_sources})
target_include_directories(steward_agent PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(steward_agent PUBLIC steward_core steward_cloud Relaycall Syncwright Sealkit common platform
  CURL::libcurl BZip2::BZip2 ZLIB::ZLIB fmt::fmt)
