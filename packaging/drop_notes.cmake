# Run at install, after the install rules of the library and the programs:
# when the installed copies are stripped (cmake --install --strip, as CPack
# installs the packages' files), takes the compiler's notes (the .comment
# section) out of each of velkthread_files (relative to the
# prefix) too, as Debian's own packaging does. Given velkthread_objcopy.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
foreach(file IN LISTS velkthread_files)
  execute_process(COMMAND ${velkthread_objcopy} --remove-section=.comment
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${file}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not take the notes out of ${file}")
  endif()
endforeach()
