# The client's reply handling: a copy of the client library beside a scripted transport.
if(NOT TARGET vuna_engine_client)
  return()
endif()
set(VUNA_FUZZ_CLIENT_ROOT ${CMAKE_BINARY_DIR}/client_root)
add_library(vuna_fuzz_transport SHARED client/fuzz_transport.cpp)
target_include_directories(vuna_fuzz_transport PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(vuna_fuzz_transport PRIVATE vuna_public_headers)
set_target_properties(vuna_fuzz_transport PROPERTIES
  OUTPUT_NAME ai_hidl_request_client LIBRARY_OUTPUT_DIRECTORY ${VUNA_FUZZ_CLIENT_ROOT})
target_link_options(vuna_fuzz_transport PRIVATE -Wl,-z,undefs)
add_custom_command(OUTPUT ${VUNA_FUZZ_CLIENT_ROOT}/libvuna_engine_client.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VUNA_FUZZ_CLIENT_ROOT}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vuna_engine_client> ${VUNA_FUZZ_CLIENT_ROOT}/libvuna_engine_client.so
  DEPENDS vuna_engine_client)
add_custom_target(vuna_fuzz_client_root DEPENDS ${VUNA_FUZZ_CLIENT_ROOT}/libvuna_engine_client.so vuna_fuzz_transport)

vuna_add_fuzzer(NAME fuzz_client_reply SOURCES client_reply_fuzzer.cpp LIBS vuna_internal_headers ai_infra_log ${CMAKE_DL_LIBS})
target_compile_definitions(fuzz_client_reply PRIVATE VUNA_FUZZ_CLIENT_ROOT="${VUNA_FUZZ_CLIENT_ROOT}")
add_dependencies(fuzz_client_reply vuna_fuzz_client_root)
