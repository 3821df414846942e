# Run at install: writes the debug information of each of velkthread_files
# (files of the build tree, which still hold it) to
# ${prefix}/lib/debug/.build-id/XX/REST.debug, XXREST being the file's build ID,
# which is where gdb looks for it once the installed copy has been stripped:
# stripping keeps the build ID. Given velkthread_readelf, velkthread_objcopy.
foreach(file IN LISTS velkthread_files)
  execute_process(COMMAND ${velkthread_readelf} --notes ${file}
    OUTPUT_VARIABLE notes RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build ID, by which gdb would find its debug information")
  endif()
  set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(debug_file "${folder}/${CMAKE_MATCH_2}.debug")
  message(STATUS "Installing: ${debug_file}")
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${velkthread_objcopy} --only-keep-debug --compress-debug-sections ${file} ${debug_file}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not write the debug information of ${file}")
  endif()
  file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
