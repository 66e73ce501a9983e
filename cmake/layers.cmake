# One include root per layer, so that a layer sees the headers of exactly the layers it links.
#
# Every source includes headers by their path under src/ ("core/flash_image.h"). Instead of handing src/
# itself to every target (which would let any file include any layer), each layer gets a folder of its
# own under the build tree that holds symbolic links to its headers only. A target finds a header only
# through the roots of the targets it links, so an include that breaks the layering fails to compile.
#
# drevik_header_root(<target> <PUBLIC|INTERFACE> DIRS <dir>... | FILES <file>...)
#   DIRS:  folders under src/, linked whole ("core" -> src/core).
#   FILES: single headers under src/ ("framework/clock.h"), for a layer that shows only part of a folder.
function(drevik_header_root target scope)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${root})
  foreach(dir ${ARG_DIRS})
    get_filename_component(parent ${root}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  foreach(header ${ARG_FILES})
    get_filename_component(parent ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
