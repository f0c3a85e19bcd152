# Debian packages of the tree, one per install component (see the top CMakeLists.txt), built by
# CPack from a build configured with CMAKE_INSTALL_PREFIX=/usr (tools/package does both):
#   libvuna-engine-client1     runtime  the client library, the transport and the platform libraries
#   libvuna-engine-client-dev  dev      headers, the CMake package, the pkg-config file
#   aiengine-server            server   the server, aiengine_stat, aiengine_run, plugins, models directory,
#                                       systemd units, its user, man pages
#   python3-vuna               python   the Python module vuna for Debian's python3 (where it is built)
# Each package also gets its copyright file and changelog under /usr/share/doc/<package>.
include(${CMAKE_CURRENT_LIST_DIR}/onnxruntime.cmake)
set(VUNA_DEB_RUNTIME libvuna-engine-client1)
set(VUNA_DEB_DEV libvuna-engine-client-dev)
set(VUNA_DEB_SERVER aiengine-server)
set(VUNA_DEB_PYTHON python3-vuna)
set(VUNA_DEB_COMPONENTS runtime dev server)
if(TARGET vuna)
  list(APPEND VUNA_DEB_COMPONENTS python)
endif()
set(VUNA_DEB_VERSION ${PROJECT_VERSION})
set(pkgdir ${PROJECT_SOURCE_DIR}/packaging)
set(genpkg ${CMAKE_BINARY_DIR}/packaging)

# Compressed the way Debian wants them (gzip -9n: no name, no time stamp).
function(vuna_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND gzip -9nc ${source} > ${target}
    DEPENDS ${source} VERBATIM)
endfunction()

configure_file(${pkgdir}/changelog.in ${genpkg}/changelog @ONLY)
vuna_gzip(${genpkg}/changelog ${genpkg}/changelog.Debian.gz)
vuna_gzip(${PROJECT_SOURCE_DIR}/docs/man/aiengine_server.8 ${genpkg}/aiengine_server.8.gz)
vuna_gzip(${PROJECT_SOURCE_DIR}/docs/man/aiengine_stat.1 ${genpkg}/aiengine_stat.1.gz)
vuna_gzip(${PROJECT_SOURCE_DIR}/docs/man/aiengine_run.1 ${genpkg}/aiengine_run.1.gz)
add_custom_target(vuna_package_docs ALL
  DEPENDS ${genpkg}/changelog.Debian.gz ${genpkg}/aiengine_server.8.gz ${genpkg}/aiengine_stat.1.gz
  ${genpkg}/aiengine_run.1.gz)

# The server's package also carries ONNX Runtime (beside the onnx engine): its copyright file adds
# ONNX Runtime's stanza and MIT license, and lintian is told why the library embeds others.
file(READ ${pkgdir}/copyright vuna_copyright)
file(READ ${VUNA_ONNXRUNTIME_DIR}/LICENSE vuna_ort_license)
string(REGEX REPLACE "\n+$" "" vuna_ort_license "${vuna_ort_license}")
string(REGEX REPLACE "\n\n" "\n.\n" vuna_ort_license "${vuna_ort_license}")
string(REGEX REPLACE "\n" "\n " vuna_ort_license "${vuna_ort_license}")
file(WRITE ${genpkg}/copyright-server "${vuna_copyright}
Files: usr/lib/*/aiengine/plugins/onnxruntime/*
Copyright: Microsoft Corporation
Comment: ONNX Runtime, Microsoft's build from the npm package onnxruntime-node; the third-party
 notices of its parts are in ThirdPartyNotices.txt beside it.
License: MIT
 ${vuna_ort_license}
")
foreach(component ${VUNA_DEB_COMPONENTS})
  string(TOUPPER ${component} upper)
  set(copyright ${pkgdir}/copyright)
  if(component STREQUAL server)
    set(copyright ${genpkg}/copyright-server)
  endif()
  install(FILES ${copyright} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VUNA_DEB_${upper}} RENAME copyright
    COMPONENT ${component})
  install(FILES ${genpkg}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VUNA_DEB_${upper}} COMPONENT ${component})
endforeach()
install(FILES ${pkgdir}/aiengine-server/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${VUNA_DEB_SERVER} COMPONENT server)
install(FILES ${genpkg}/aiengine_server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${genpkg}/aiengine_stat.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
if(TARGET aiengine_run)
  install(FILES ${genpkg}/aiengine_run.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VUNA_DEB_COMPONENTS})
set(CPACK_PACKAGE_NAME vuna-engine-client)
set(CPACK_PACKAGE_VENDOR "vuna engine client developers")
set(CPACK_PACKAGE_VERSION ${VUNA_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "vuna engine client developers <maintainers@vuna-engine.org>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vuna-engine.org/")
# A native build asks dpkg-shlibdeps which packages its binaries' libraries come from. A cross
# build cannot (this machine's dpkg knows no arm64 package): tools/package --arch reads the
# binaries' libraries against the target tree's shlibs and hands their packages in as
# VUNA_DEB_SHLIBS_RUNTIME and VUNA_DEB_SHLIBS_SERVER, which join the Depends below.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(VUNA_DEB_SHLIBS_RUNTIME "" CACHE STRING "Depends of the runtime package's libraries (cross builds)")
set(VUNA_DEB_SHLIBS_SERVER "" CACHE STRING "Depends of the server package's binaries (cross builds)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Our own libraries are found in the staging tree, their packages named by the Depends below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/vuna-engine-client-${VUNA_DEB_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(same "(= ${VUNA_DEB_VERSION}-1)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VUNA_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
if(VUNA_DEB_SHLIBS_RUNTIME)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${VUNA_DEB_SHLIBS_RUNTIME}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${pkgdir}/libvuna-engine-client1/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vuna engine client library
libvuna_engine_client.so drives a computer-vision and neural-network
engine that runs in a separate server process, aiengine_server. This
package holds the library, the socket transport it loads at run time
(libai_hidl_request_client.so) and the platform libraries it uses.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VUNA_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VUNA_DEB_RUNTIME} ${same}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "vuna engine client library - development files
Headers of the vuna engine client library, its platform libraries and
the engine plugin interface, the CMake package (find_package
VunaEngineClient) and the pkg-config file vuna-engine-client.pc.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${VUNA_DEB_SERVER})
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${VUNA_DEB_RUNTIME} ${same}, passwd")
if(VUNA_DEB_SHLIBS_SERVER)
  string(APPEND CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS ", ${VUNA_DEB_SHLIBS_SERVER}")
endif()
# The trained cascades the vision engine's face_detect reads from its default cascade directory.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "opencv-data")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${pkgdir}/aiengine-server/conffiles ${pkgdir}/aiengine-server/postinst
  ${pkgdir}/aiengine-server/prerm ${pkgdir}/aiengine-server/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "engine service of the vuna engine client
aiengine_server runs the engine plugins that vuna engine client
applications drive over a Unix socket, started on demand by the
systemd socket aiengine-server.socket and confined by its unit.
aiengine_stat prints the server's statistics; aiengine_run runs an
engine on input files (images, NumPy arrays, raw tensors) and prints,
times and compares its outputs.")

if(TARGET vuna)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${VUNA_DEB_PYTHON})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The module is built for one minor version of python3 (its file name carries the ABI tag).
  math(EXPR vuna_python_next "${VUNA_PYTHON_VERSION_MINOR} + 1")
  set(vuna_python "${VUNA_PYTHON_VERSION_MAJOR}.${VUNA_PYTHON_VERSION_MINOR}")
  set(vuna_python_next "${VUNA_PYTHON_VERSION_MAJOR}.${vuna_python_next}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${VUNA_DEB_RUNTIME} ${same}, python3 (>= ${vuna_python}), python3 (<< ${vuna_python_next}), python3-numpy")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "vuna engine client library - Python 3 module
The module vuna drives the engines of aiengine_server from Python:
engine clients with Init, Process, Deinit and listeners, and the NN
and image buffers of the client library, whose shared memory is a
numpy array without a copy.")
endif()

include(CPack)
