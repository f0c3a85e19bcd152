# Client road tests. The client library is exercised as an application loads it: a copy of
# libvuna_engine_client.so stands beside a fake transport in a directory of its own, apart from
# build/lib where the real transport lives, and the tests dlopen that copy.
if(NOT TARGET vuna_engine_client)
  return()
endif()

set(VUNA_FAKE_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/client)
set(VUNA_FAKE_ROOT ${VUNA_FAKE_ROOTS}/fake_root)
set(VUNA_FAKE_ROOT_NO_FACTORY ${VUNA_FAKE_ROOTS}/fake_root_no_factory)
set(VUNA_FAKE_ROOT_NO_TRANSPORT ${VUNA_FAKE_ROOTS}/fake_root_no_transport)

# The fake transport, and a variant that lacks the factory entry point.
foreach(variant "" _no_factory)
  set(target vuna_test_fake_transport${variant})
  add_library(${target} SHARED client/fake_transport/fake_transport.cpp)
  target_include_directories(${target} PRIVATE client/fake_transport)
  target_link_libraries(${target} PRIVATE vuna_public_headers)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ai_hidl_request_client
    LIBRARY_OUTPUT_DIRECTORY ${VUNA_FAKE_ROOTS}/fake_root${variant})
endforeach()
target_compile_definitions(vuna_test_fake_transport_no_factory PRIVATE FAKE_TRANSPORT_WITHOUT_FACTORY)

set(copies)
foreach(root ${VUNA_FAKE_ROOT} ${VUNA_FAKE_ROOT_NO_FACTORY} ${VUNA_FAKE_ROOT_NO_TRANSPORT})
  add_custom_command(OUTPUT ${root}/libvuna_engine_client.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${root}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vuna_engine_client> ${root}/libvuna_engine_client.so
    DEPENDS vuna_engine_client
    COMMENT "Copying the client library into ${root}")
  list(APPEND copies ${root}/libvuna_engine_client.so)
endforeach()
add_custom_target(vuna_test_fake_roots DEPENDS ${copies} vuna_test_fake_transport vuna_test_fake_transport_no_factory)

set(VUNA_CLIENT_TEST_DEFINITIONS
  VUNA_FAKE_ROOT="${VUNA_FAKE_ROOT}"
  VUNA_FAKE_ROOT_NO_FACTORY="${VUNA_FAKE_ROOT_NO_FACTORY}"
  VUNA_FAKE_ROOT_NO_TRANSPORT="${VUNA_FAKE_ROOT_NO_TRANSPORT}"
  VUNA_REAL_CLIENT_LIBRARY="$<TARGET_FILE:vuna_engine_client>")

foreach(test test_engine_client test_engine_rpc_request_client)
  vuna_add_test(NAME ${test} SOURCES client/${test}.cpp LIBS vuna_public_headers ${CMAKE_DL_LIBS} LABELS client)
  target_include_directories(${test} PRIVATE client client/fake_transport)
  target_compile_definitions(${test} PRIVATE ${VUNA_CLIENT_TEST_DEFINITIONS})
  add_dependencies(${test} vuna_test_fake_roots)
endforeach()

# The loader on its own, with the dynamic-linker calls it makes counted (and dlclose scriptable).
vuna_add_test(NAME test_cv_engine_dll_parser SOURCES client/test_cv_engine_dll_parser.cpp
  LIBS vuna_dll_parser ${CMAKE_DL_LIBS} LABELS client concurrency)
target_compile_definitions(test_cv_engine_dll_parser PRIVATE ${VUNA_CLIENT_TEST_DEFINITIONS})
target_link_options(test_cv_engine_dll_parser PRIVATE
  -Wl,--wrap=dlopen -Wl,--wrap=dlsym -Wl,--wrap=dlclose -Wl,--wrap=realpath)
add_dependencies(test_cv_engine_dll_parser vuna_test_fake_roots)

# The client without an adapter object: every command fails without touching it.
vuna_add_test(NAME test_engine_client_no_request SOURCES client/test_engine_client_no_request.cpp
  LIBS vuna_service_client LABELS client)
target_include_directories(test_engine_client_no_request PRIVATE
  ${PROJECT_SOURCE_DIR}/engine/cvengine/vunaengineserver/rpc_adapter/client)

# The dynamic symbol table of the built library.
vuna_add_test(NAME test_vuna_engine_client_symbols SOURCES client/test_vuna_engine_client_symbols.cpp
  LABELS client)
target_compile_definitions(test_vuna_engine_client_symbols PRIVATE
  VUNA_REAL_CLIENT_LIBRARY="$<TARGET_FILE:vuna_engine_client>" VUNA_NM="${CMAKE_NM}"
  VUNA_READELF="${CMAKE_READELF}")
if(TARGET vuna_tensor_client)
  target_compile_definitions(test_vuna_engine_client_symbols PRIVATE VUNA_HAVE_TENSOR_CLIENT=1)
endif()
add_dependencies(test_vuna_engine_client_symbols vuna_engine_client)

# The rule that places the transport beside the client library, on its own.
vuna_add_test(NAME test_engine_rpc_request_client_path
  SOURCES client/test_engine_rpc_request_client_path.cpp
  LIBS vuna_rpc_adapter vuna_dll_parser ${CMAKE_DL_LIBS} LABELS client)
