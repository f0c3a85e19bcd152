# Frame decoding of the socket protocol, shared by the transport and the server.
if(NOT TARGET vuna_wire)
  return()
endif()
vuna_add_fuzzer(NAME fuzz_wire_frame SOURCES wire_frame_fuzzer.cpp LIBS vuna_wire)

# The transport's reader against a fake server inside the fuzzer.
if(TARGET ai_hidl_request_client)
  vuna_add_fuzzer(NAME fuzz_transport_reply SOURCES transport_reply_fuzzer.cpp
    LIBS vuna_wire vuna_public_headers ai_infra_log ${CMAKE_DL_LIBS})
  target_compile_definitions(fuzz_transport_reply PRIVATE
    VUNA_FUZZ_TRANSPORT="$<TARGET_FILE:ai_hidl_request_client>")
  add_dependencies(fuzz_transport_reply ai_hidl_request_client)
endif()
