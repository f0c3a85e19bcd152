# Tests of what only the target's kernel offers (the VM run provides it; elsewhere they skip).
vuna_add_test(NAME test_heap_udmabuf SOURCES target/test_heap_udmabuf.cpp LIBS dmabufheap)
target_include_directories(test_heap_udmabuf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tensor)

# One Process through the reference server on kernel dma-bufs.
if(TARGET aiengine_server AND TARGET aiengine_plugin_image AND TARGET ai_hidl_request_client)
  vuna_add_test(NAME test_dmabuf_process SOURCES target/test_dmabuf_process.cpp LIBS vuna_engine_client)
  target_compile_definitions(test_dmabuf_process PRIVATE
    VUNA_SERVER_PATH="$<TARGET_FILE:aiengine_server>"
    VUNA_PLUGIN_DIR="$<TARGET_FILE_DIR:aiengine_plugin_image>"
    VUNA_TEST_EMULATOR_COMMAND="${VUNA_TEST_EMULATOR_COMMAND}")
  add_dependencies(test_dmabuf_process aiengine_server aiengine_plugin_image ai_hidl_request_client)
endif()
