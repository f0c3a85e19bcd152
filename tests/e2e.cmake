# The real client library and transport against aiengine_server in a child process.
if(NOT TARGET aiengine_server OR NOT TARGET vuna_engine_client OR NOT TARGET ai_hidl_request_client
   OR NOT TARGET aiengine_server_test_support)
  return()
endif()

vuna_add_test(NAME test_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/test_e2e.cpp
  LIBS vuna_engine_client ai_hidl_request_client aiengine_server_test_support ${CMAKE_DL_LIBS}
  LABELS e2e)
target_compile_definitions(test_e2e PRIVATE
  SAMPLE_PLUGIN_DIR="${CMAKE_BINARY_DIR}/lib/aiengine/plugins"
  TRANSPORT_PATH="$<TARGET_FILE:ai_hidl_request_client>")
add_dependencies(test_e2e aiengine_server aiengine_plugin_testkit)
foreach(plugin image nn echo)
  if(TARGET aiengine_plugin_${plugin})
    add_dependencies(test_e2e aiengine_plugin_${plugin})
  endif()
endforeach()
