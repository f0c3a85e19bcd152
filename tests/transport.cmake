# The framing module and the socket transport, against in-process fake servers.
if(NOT TARGET ai_hidl_request_client)
  return()
endif()

vuna_add_test(NAME test_wire_channel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport/test_wire_channel.cpp
  LIBS vuna_wire
  LABELS transport)

vuna_add_test(NAME test_socket_rpc_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport/test_socket_rpc_request.cpp
          ${PROJECT_SOURCE_DIR}/platform/transport/transport_config.cpp
  LIBS ai_hidl_request_client vuna_wire vuna_common
  LABELS transport)
target_include_directories(test_socket_rpc_request PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/transport ${CMAKE_CURRENT_LIST_DIR}/server/support)
