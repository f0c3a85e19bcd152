# Tests of what only the target's kernel offers (the VM run provides it; elsewhere they skip).
vuna_add_test(NAME test_heap_udmabuf SOURCES target/test_heap_udmabuf.cpp LIBS dmabufheap)
target_include_directories(test_heap_udmabuf PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tensor)
