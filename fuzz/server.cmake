# The server's command handling, in-process, with the sample plugins of this build.
if(NOT TARGET aiengine_server_core OR NOT TARGET aiengine_plugin_echo)
  return()
endif()
vuna_add_fuzzer(NAME fuzz_server_request SOURCES server_request_fuzzer.cpp LIBS aiengine_server_core)
target_compile_definitions(fuzz_server_request PRIVATE
  VUNA_FUZZ_PLUGIN_DIR="$<TARGET_FILE_DIR:aiengine_plugin_echo>")
add_dependencies(fuzz_server_request aiengine_plugin_echo)
