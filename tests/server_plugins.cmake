# The sample engine plugins, each loaded in-process with dlopen from the built module.
foreach(name image nn echo)
  if(NOT TARGET aiengine_plugin_${name})
    continue()
  endif()
  set(test test_${name}_plugin)
  vuna_add_test(NAME ${test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/plugins/${test}.cpp
    LIBS ${CMAKE_DL_LIBS}
    LABELS plugins)
  target_include_directories(${test} PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server/plugins
    ${CMAKE_CURRENT_LIST_DIR}/../server/include
    ${CMAKE_CURRENT_LIST_DIR}/../server/plugins/common)
  target_compile_definitions(${test} PRIVATE AIE_TEST_PLUGIN_PATH="$<TARGET_FILE:aiengine_plugin_${name}>")
  add_dependencies(${test} aiengine_plugin_${name})
endforeach()

# The ONNX engine, in-process with the server's own host table, on models of Debian's ONNX test
# suite (libonnx-testdata, installed by tools/install-deps).
set(VUNA_ONNX_TESTDATA_DIR /usr/share/libonnx-testdata/data CACHE PATH "The ONNX backend test data")
if(TARGET aiengine_plugin_onnx)
  if(NOT EXISTS ${VUNA_ONNX_TESTDATA_DIR}/node/test_abs/model.onnx)
    message(STATUS "ONNX engine tests left out: no ONNX test data in ${VUNA_ONNX_TESTDATA_DIR} (install libonnx-testdata)")
  else()
    vuna_add_test(NAME test_onnx_plugin
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/plugins/test_onnx_plugin.cpp
      LIBS ${CMAKE_DL_LIBS} aiengine_server_core
      LABELS plugins)
    target_include_directories(test_onnx_plugin PRIVATE
      ${CMAKE_CURRENT_LIST_DIR}/server/plugins
      ${CMAKE_CURRENT_LIST_DIR}/server/support
      ${CMAKE_CURRENT_LIST_DIR}/../server/plugins/common)
    target_compile_definitions(test_onnx_plugin PRIVATE
      AIE_TEST_PLUGIN_PATH="$<TARGET_FILE:aiengine_plugin_onnx>"
      ONNX_TESTDATA_DIR="${VUNA_ONNX_TESTDATA_DIR}")
    add_dependencies(test_onnx_plugin aiengine_plugin_onnx)
  endif()
endif()
