# Frame decoding of the socket protocol, shared by the transport and the server.
if(NOT TARGET vuna_wire)
  return()
endif()
vuna_add_fuzzer(NAME fuzz_wire_frame SOURCES wire_frame_fuzzer.cpp LIBS vuna_wire)
