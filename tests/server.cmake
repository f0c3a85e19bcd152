# The reference server, run as a child process; a test plugin of its own.

# The sample plugins' own tests (they load the plugins in-process).
include(${CMAKE_CURRENT_LIST_DIR}/server_plugins.cmake OPTIONAL)

if(NOT TARGET aiengine_server)
  return()
endif()

add_library(aiengine_plugin_testkit MODULE ${CMAKE_CURRENT_LIST_DIR}/server/testkit_plugin.c)
target_link_libraries(aiengine_plugin_testkit PRIVATE aiengine_plugin_api)
set_target_properties(aiengine_plugin_testkit PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/plugins)

# Starts the server by path, through the emulator of a cross build when there is one.
add_library(aiengine_server_test_support INTERFACE)
target_include_directories(aiengine_server_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/server/support)
target_compile_definitions(aiengine_server_test_support INTERFACE
  AIENGINE_SERVER_PATH="$<TARGET_FILE:aiengine_server>"
  AIENGINE_EMULATOR="${VUNA_TEST_EMULATOR_COMMAND}"
  TESTKIT_PLUGIN_PATH="$<TARGET_FILE:aiengine_plugin_testkit>"
  TESTKIT_PLUGIN_DIR="${CMAKE_BINARY_DIR}/tests/plugins")
target_link_libraries(aiengine_server_test_support INTERFACE vuna_wire vuna_common aiengine_server_core)
add_dependencies(aiengine_server_test_support aiengine_server aiengine_plugin_testkit)

vuna_add_test(NAME test_aiengine_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test_aiengine_server.cpp
  LIBS aiengine_server_test_support
  LABELS server)
add_dependencies(test_aiengine_server aiengine_server aiengine_plugin_testkit)

# The server's file checks, in-process.
vuna_add_test(NAME test_server_file_checks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test_server_file_checks.cpp
  LIBS aiengine_server_core
  LABELS server)
target_include_directories(test_server_file_checks PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)

vuna_add_test(NAME test_server_stats
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test_server_stats.cpp
  LIBS aiengine_server_test_support
  LABELS server)
target_compile_definitions(test_server_stats PRIVATE AIENGINE_STAT_PATH="$<TARGET_FILE:aiengine_stat>")
add_dependencies(test_server_stats aiengine_server aiengine_stat aiengine_plugin_testkit)

# Socket activation, through systemd's own activator (package systemd).
if(AIENGINE_SOCKET_ACTIVATION)
  find_program(SYSTEMD_SOCKET_ACTIVATE systemd-socket-activate REQUIRED)
  vuna_add_test(NAME test_socket_activation
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test_socket_activation.cpp
    LIBS aiengine_server_test_support
    LABELS server)
  target_compile_definitions(test_socket_activation PRIVATE SYSTEMD_SOCKET_ACTIVATE="${SYSTEMD_SOCKET_ACTIVATE}")
  add_dependencies(test_socket_activation aiengine_server aiengine_plugin_testkit)
endif()
