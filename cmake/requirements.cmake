# What the tree promises to build and test, with the dependencies it needs from outside. Each
# VUNA_REQUIRE_<X> says that what needs <X> must be there: on (the default, what tools/install-deps
# gives a Debian 12 machine), a missing dependency stops the configure step and says what to
# install; off, what needs it is left out with a notice. Turn one off only for a build whose target
# cannot have the dependency, such as a cross build against a tree without it.
#   VUNA_REQUIRE_OPENCV         the OpenCV engines (onnx, vision), aiengine_run, the conformance tool
#                               and their tests (cmake/opencv.cmake; a cross build against the
#                               toolchain's own tree, without the target's OpenCV, turns it off)
#   VUNA_REQUIRE_PYTHON         the Python module vuna and its tests (python3-dev, pybind11-dev,
#                               python3-numpy, python3-pytest, python3-opencv)
#   VUNA_REQUIRE_ONNX_TESTDATA  the suites that run the ONNX backend test data (libonnx-testdata)
# Sanitizer and cross builds leave the Python module out whatever VUNA_REQUIRE_PYTHON says (the
# uninstrumented host interpreter can load neither), and the package consumer test runs in native,
# uninstrumented builds only: those are what such builds are, not missing dependencies.
include_guard(GLOBAL)
option(VUNA_REQUIRE_PYTHON "Fail when the Python module vuna or its tests cannot be built" ON)
option(VUNA_REQUIRE_ONNX_TESTDATA "Fail when the ONNX backend test data of the tests is not installed" ON)

# vuna_require(<option> <what> [<missing>...]): nothing when nothing is missing. Otherwise stops the
# configure step with <option> on, naming what <what> needs; with it off, announces that <what> is
# left out. The caller leaves it out when <missing> is not empty.
function(vuna_require option what)
  if(NOT ARGN)
    return()
  endif()
  list(JOIN ARGN ", " missing)
  if(${option})
    message(FATAL_ERROR "${what}: ${missing} not found (tools/install-deps installs it), and ${option} "
      "is on (-D${option}=OFF leaves out what needs it, in a build for a target that cannot have it)")
  endif()
  message(STATUS "${what}: left out (no ${missing}, and ${option} is off)")
endfunction()
