# Read by cpack before it makes the packages. The packages' dependencies on
# the system's libraries come from dpkg-shlibdeps, which needs file(1):
# without them CPack would quietly write packages that depend on nothing.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(velkthread_${tool} ${tool})
    if(NOT velkthread_${tool})
      message(FATAL_ERROR "${tool} is not installed (Debian: dpkg-dev, file); the packages' dependencies "
                          "on the system's libraries would be missing.")
    endif()
  endforeach()
endif()
