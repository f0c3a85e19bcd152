# ONNX Runtime for the onnx engine and the tools that compare with it: the C API headers and the
# library of the target's architecture, which tools/fetch-onnxruntime (run by tools/install-deps)
# puts into its cache from the npm registry. Nothing links against the library: the engine loads it
# at run time from the folder "onnxruntime" beside the plugin, where the build stages it and the
# install puts it, with ONNX Runtime's license and third-party notices.
#   VUNA_ONNXRUNTIME_DIR       the cache directory (default: where tools/fetch-onnxruntime keeps it)
#   vuna::onnxruntime_headers  the headers, as system headers
#   VUNA_ONNXRUNTIME_LIBRARY   the target's libonnxruntime.so.1
include_guard(GLOBAL)
set(VUNA_ONNXRUNTIME_DIR "" CACHE PATH "ONNX Runtime as tools/fetch-onnxruntime unpacks it")
if(NOT VUNA_ONNXRUNTIME_DIR)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/fetch-onnxruntime --path
    OUTPUT_VARIABLE vuna_ort_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(VUNA_ONNXRUNTIME_DIR ${vuna_ort_dir} CACHE PATH "ONNX Runtime as tools/fetch-onnxruntime unpacks it" FORCE)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(vuna_ort_arch x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vuna_ort_arch arm64)
else()
  message(FATAL_ERROR "ONNX Runtime: no build for ${CMAKE_SYSTEM_PROCESSOR} (x86_64 and aarch64 only)")
endif()
set(VUNA_ONNXRUNTIME_LIBRARY ${VUNA_ONNXRUNTIME_DIR}/lib/${vuna_ort_arch}/libonnxruntime.so.1)
if(NOT EXISTS ${VUNA_ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h OR NOT EXISTS ${VUNA_ONNXRUNTIME_LIBRARY})
  message(FATAL_ERROR "ONNX Runtime not found in [${VUNA_ONNXRUNTIME_DIR}]: tools/install-deps (tools/fetch-onnxruntime) puts it there")
endif()
# vuna_use_onnxruntime(<target> <prefix> <build folder> <installed folder>): <target> runs ONNX
# Runtime in its own process through the engine's session layer; <prefix>_ORT_IN_BUILD and
# <prefix>_ORT_INSTALLED are the build tree's staged library and the installed one, relative to the
# folder of the target's file in the build tree and once installed.
function(vuna_use_onnxruntime target prefix build_dir installed_dir)
  file(RELATIVE_PATH in_build ${build_dir} ${AIENGINE_ONNXRUNTIME_STAGED})
  file(RELATIVE_PATH installed ${installed_dir}
    ${CMAKE_INSTALL_FULL_LIBDIR}/aiengine/plugins/onnxruntime/libonnxruntime.so.1)
  target_link_libraries(${target} PRIVATE aiengine_onnxruntime_session)
  target_compile_definitions(${target} PRIVATE ${prefix}_ORT_IN_BUILD="${in_build}"
    ${prefix}_ORT_INSTALLED="${installed}")
endfunction()
if(NOT TARGET vuna::onnxruntime_headers)
  add_library(vuna::onnxruntime_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(vuna::onnxruntime_headers PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${VUNA_ONNXRUNTIME_DIR}/include
    INTERFACE_INCLUDE_DIRECTORIES ${VUNA_ONNXRUNTIME_DIR}/include)
endif()
