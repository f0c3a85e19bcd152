vuna_add_test(NAME test_dmabufheap SOURCES tensor/test_dmabufheap.cpp LIBS dmabufheap)
vuna_add_test(NAME test_engine_dmabuf_allocator SOURCES tensor/test_engine_dmabuf_allocator.cpp
  LIBS vuna_tensor_client)
vuna_add_test(NAME test_engine_dmabuf_allocator_first_use
  SOURCES tensor/test_engine_dmabuf_allocator_first_use.cpp
  LIBS vuna_tensor_client
  LABELS concurrency)
vuna_add_test(NAME test_engine_client_neural_network_buffer_impl
  SOURCES tensor/test_engine_client_neural_network_buffer_impl.cpp
  LIBS vuna_engine_client dmabufheap
  LABELS concurrency)
vuna_add_test(NAME test_engine_client_image_buffer_impl
  SOURCES tensor/test_engine_client_image_buffer_impl.cpp
  LIBS vuna_engine_client dmabufheap)
vuna_add_test(NAME test_engine_client_tensor_util
  SOURCES tensor/test_engine_client_tensor_util.cpp
  LIBS vuna_engine_client dmabufheap
  LABELS concurrency)
