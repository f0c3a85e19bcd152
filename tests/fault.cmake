# Fault injection: the calls the library makes fail one at a time (tests/fault/fault_injector.h).
# The library's modules are linked into each test with -Wl,--wrap around their calls; the test
# binaries live in a directory of their own beside a copy of the fake transport, which the adapter
# opens from there. The socket faults run the real client and transport against the server.
if(NOT TARGET vuna_service_client OR NOT TARGET vuna_tensor_client OR NOT TARGET vuna_rpc_adapter
   OR NOT TARGET vuna_dll_parser)
  return()
endif()

set(VUNA_FAULT_ROOT ${CMAKE_CURRENT_BINARY_DIR}/fault_root)

# The arming state and the socket interposer: one shared copy per process.
add_library(vuna_fault_interpose SHARED fault/fault_injector.cpp fault/fault_interpose.cpp)
target_include_directories(vuna_fault_interpose PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fault)
target_link_libraries(vuna_fault_interpose PRIVATE ${CMAKE_DL_LIBS})

# The link-time wrappers, as objects so that every reference in the linked modules finds them.
add_library(vuna_fault_wrap OBJECT fault/fault_wrap.cpp)
target_link_libraries(vuna_fault_wrap PUBLIC vuna_fault_interpose dmabufheap sec_shared)
set(VUNA_FAULT_WRAPPED memfd_create ftruncate fallocate mmap dup fcntl DmabufHeapOpen
  DmabufHeapBufferAlloc DmabufHeapBufferSyncStart DmabufHeapBufferFree dlopen dlsym
  memcpy_s)
foreach(symbol ${VUNA_FAULT_WRAPPED})
  target_link_options(vuna_fault_wrap INTERFACE -Wl,--wrap=${symbol})
endforeach()

add_library(vuna_fault_transport SHARED client/fake_transport/fake_transport.cpp)
target_include_directories(vuna_fault_transport PRIVATE client/fake_transport)
target_link_libraries(vuna_fault_transport PRIVATE vuna_public_headers)
set_target_properties(vuna_fault_transport PROPERTIES
  OUTPUT_NAME ai_hidl_request_client LIBRARY_OUTPUT_DIRECTORY ${VUNA_FAULT_ROOT})

foreach(test dedicated_serializer engine_dmabuf_allocator engine_rpc_request_client engine_client)
  set(name test_${test}_faults)
  vuna_add_test(NAME ${name} SOURCES fault/${name}.cpp
    LIBS vuna_fault_wrap vuna_service_client vuna_rpc_adapter vuna_dll_parser vuna_tensor_client
      vuna_common dmabufheap ${CMAKE_DL_LIBS}
    LABELS fault)
  target_include_directories(${name} PRIVATE fault client client/fake_transport)
  target_compile_definitions(${name} PRIVATE VUNA_FAULT_ROOT="${VUNA_FAULT_ROOT}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VUNA_FAULT_ROOT})
  add_dependencies(${name} vuna_fault_transport)
endforeach()

if(TARGET aiengine_server_test_support AND TARGET ai_hidl_request_client AND TARGET vuna_engine_client)
  vuna_add_test(NAME test_socket_rpc_request_faults SOURCES fault/test_socket_rpc_request_faults.cpp
    LIBS vuna_fault_interpose vuna_engine_client ai_hidl_request_client aiengine_server_test_support
    LABELS fault)
  target_compile_definitions(test_socket_rpc_request_faults PRIVATE
    SAMPLE_PLUGIN_DIR="${CMAKE_BINARY_DIR}/lib/aiengine/plugins")
  add_dependencies(test_socket_rpc_request_faults aiengine_server)
  if(TARGET aiengine_plugin_echo)
    add_dependencies(test_socket_rpc_request_faults aiengine_plugin_echo)
  endif()
endif()
