# The one version of Drevik is the project's (project() in the top-level CMakeLists.txt). Everything that
# shows a version takes it from there: the console program's --version and its reports' tool_version
# (src/cli), the resource scripts of both Windows programs (through the header made here), the Debian
# package and the release artifacts' names (scripts/release asks CMake). tests/packaging/check_version.py
# checks that they agree.
#
# The dialog's version resource keeps the form the dialog has always had: fixed numbers 0.0.0.0 and the
# version in its strings only, as "V<version>". The console program's resource is an ordinary one, so
# Explorer's details show its version as numbers too.
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    set(DREVIK_VERSION_${part} 0)
  else()
    set(DREVIK_VERSION_${part} ${PROJECT_VERSION_${part}})
  endif()
endforeach()
set(DREVIK_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
configure_file(${CMAKE_SOURCE_DIR}/res/drevik_version.h.in ${DREVIK_VERSION_DIR}/drevik_version.h @ONLY)
