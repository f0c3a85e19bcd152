# Hostile peers against aiengine_server in a child process (with the sample plugins). The one
# label matches both "-L hostile" and the ThreadSanitizer run's "-L concurrency".
if(NOT TARGET aiengine_server_test_support OR NOT TARGET aiengine_plugin_echo)
  return()
endif()
vuna_add_test(NAME test_aiengine_server_hostile SOURCES hostile/test_aiengine_server_hostile.cpp
  LIBS aiengine_server_test_support
  LABELS hostile_concurrency)
target_compile_definitions(test_aiengine_server_hostile PRIVATE
  SAMPLE_PLUGIN_DIR="$<TARGET_FILE_DIR:aiengine_plugin_echo>")
add_dependencies(test_aiengine_server_hostile aiengine_server aiengine_plugin_echo)
