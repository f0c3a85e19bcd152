vuna_add_test(NAME test_dmabufheap SOURCES tensor/test_dmabufheap.cpp LIBS dmabufheap)
