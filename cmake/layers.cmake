# One include root per layer, so that a layer sees the headers of exactly the layers it links.
#
# Every source includes headers by their path under src/ ("core/flash_image.h"); the test fakes by their
# path under tests/ ("fakes/i2cdev/fake_kernel.h"). Instead of handing src/
# itself to every target (which would let any file include any layer), each layer gets a folder of its
# own under the build tree that holds symbolic links to its headers only. A target finds a header only
# through the roots of the targets it links, so an include that breaks the layering fails to compile.
#
# drevik_header_root(<target> <PUBLIC|INTERFACE> [BASE <folder>] [AS <prefix>] DIRS <dir>... | FILES <file>...)
#   DIRS:  folders under BASE, linked whole ("core" -> src/core).
#   FILES: single headers under BASE ("framework/clock.h"), for a layer that shows only part of a folder.
#   BASE:  the folder, relative to the source root, that DIRS and FILES are named from; src by default. The
#          test fakes use tests/fakes.
#   AS:    a folder the links are put under in the root, so that "fakes/i2cdev/..." names a fake's header.
# A folder that is not there is an error at configure time, never a layer that silently shows nothing.
function(drevik_header_root target scope)
  cmake_parse_arguments(ARG "" "BASE;AS" "DIRS;FILES" ${ARGN})
  if(NOT ARG_BASE)
    set(ARG_BASE src)
  endif()
  set(base ${CMAKE_SOURCE_DIR}/${ARG_BASE})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  set(links ${root})
  if(ARG_AS)
    set(links ${root}/${ARG_AS})
  endif()
  file(MAKE_DIRECTORY ${root})
  foreach(entry ${ARG_DIRS} ${ARG_FILES})
    if(NOT EXISTS ${base}/${entry})
      message(FATAL_ERROR "drevik_header_root(${target}): ${ARG_BASE}/${entry} does not exist")
    endif()
    get_filename_component(parent ${links}/${entry} DIRECTORY)
    # A folder that an earlier configuration linked whole (DIRS) may still stand on the way as a link into
    # the sources: a link made through it would overwrite the source file itself. Such links go first.
    set(step ${parent})
    string(FIND "${step}" "${root}/" at)
    while(at EQUAL 0)
      if(IS_SYMLINK ${step})
        file(REMOVE ${step})
      endif()
      get_filename_component(step ${step} DIRECTORY)
      string(FIND "${step}" "${root}/" at)
    endwhile()
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${base}/${entry} ${links}/${entry} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
