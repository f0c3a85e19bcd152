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
