# Reproducible release builds: one commit gives the same bytes whatever folder it is built in and whenever,
# so that anyone can rebuild a release and compare it with SHA256SUMS (scripts/release --check does).
#
# Paths of the source and build trees must not reach a release program: assertion texts and any debug
# information name files relative to the tree instead. The build tree's map is given last so that GCC
# tries it first (the build tree may lie inside the source tree). Debug builds keep full paths, which
# debuggers and sanitizer reports need.
set(drevik_release_c $<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:Release>>)
add_compile_options($<${drevik_release_c}:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>
                    $<${drevik_release_c}:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>)

# The PE header's TimeDateStamp is the link time by default, which alone would make every link differ;
# Windows does not need it (it is not the file's version), so it is written as 0.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# The one date a build writes into an artifact, the manual page's, is taken by help2man from
# SOURCE_DATE_EPOCH when set; scripts/release sets it to the commit's time, and cpack takes the .deb's
# file times from it too.
