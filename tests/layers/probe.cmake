# Builds one layer probe and judges the compiler's answer (see CMakeLists.txt beside this file).
# -DBUILD=<tree> -DTARGET=<probe> -DHEADER=<the header it includes> -DVERDICT=compiles|refused
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(VERDICT STREQUAL "compiles")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: \"${HEADER}\" should be visible to this layer, but:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${TARGET}: \"${HEADER}\" compiled; this layer must not see it")
elseif(NOT output MATCHES "${HEADER}: No such file or directory")
  message(FATAL_ERROR "${TARGET}: the build failed, but not for want of \"${HEADER}\":\n${output}")
endif()
