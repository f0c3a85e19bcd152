# The OpenCV modules the engine plugins use, found from Debian's libopencv-*-dev packages without
# OpenCV's CMake package: vuna_find_opencv(<var> <module>...) sets <var> to TRUE and defines an
# imported target vuna::opencv_<module> for each module when all of them are there. A missing
# module stops the configure step while VUNA_REQUIRE_OPENCV is on (the default): a build that must
# carry the engines and their tests cannot silently lose them. A cross build for a target without
# OpenCV (against the toolchain's own tree) turns it off, and the plugins, tools and tests that need
# a missing module are then left out with a notice.
option(VUNA_REQUIRE_OPENCV "Fail when the OpenCV modules of the engine plugins are not found" ON)
function(vuna_find_opencv var)
  find_path(VUNA_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
  set(found TRUE)
  set(missing "")
  if(NOT VUNA_OPENCV_INCLUDE_DIR)
    set(found FALSE)
    list(APPEND missing headers)
  endif()
  foreach(module core ${ARGN})
    find_library(VUNA_OPENCV_${module}_LIBRARY opencv_${module})
    if(NOT VUNA_OPENCV_${module}_LIBRARY OR NOT EXISTS ${VUNA_OPENCV_INCLUDE_DIR}/opencv2/${module}.hpp)
      set(found FALSE)
      list(APPEND missing ${module})
    elseif(NOT TARGET vuna::opencv_${module})
      add_library(vuna::opencv_${module} UNKNOWN IMPORTED GLOBAL)
      set_target_properties(vuna::opencv_${module} PROPERTIES
        IMPORTED_LOCATION ${VUNA_OPENCV_${module}_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${VUNA_OPENCV_INCLUDE_DIR})
    endif()
  endforeach()
  if(NOT found)
    list(JOIN missing ", " missing)
    if(VUNA_REQUIRE_OPENCV)
      message(FATAL_ERROR "OpenCV (${missing}) not found for this target, and VUNA_REQUIRE_OPENCV is on "
        "(tools/install-deps installs it; -DVUNA_REQUIRE_OPENCV=OFF leaves out what needs it in a build "
        "for a target without OpenCV)")
    endif()
    get_property(announced GLOBAL PROPERTY VUNA_OPENCV_MISSING_ANNOUNCED)
    if(NOT announced STREQUAL missing)
      message(STATUS "OpenCV (${missing}) not found for this target: leaving out what needs it")
      set_property(GLOBAL PROPERTY VUNA_OPENCV_MISSING_ANNOUNCED "${missing}")
    endif()
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
