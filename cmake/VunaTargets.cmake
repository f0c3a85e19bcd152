# vuna_check_targets(<user> <item>...): stops the configure step with a message when an item that
# can only be a target of this tree (not a path, a linker flag, a generator expression or the
# system's dl library) names no target. A renamed or removed target then fails loudly instead of
# being linked as a missing system library or dropping what needs it.
function(vuna_check_targets user)
  foreach(item ${ARGN})
    if(TARGET ${item} OR item MATCHES "^-|/|^\\$<" OR (CMAKE_DL_LIBS AND item STREQUAL CMAKE_DL_LIBS))
      continue()
    endif()
    message(FATAL_ERROR "${user} needs the target '${item}', which this tree does not define")
  endforeach()
endfunction()
