# Where the host libraries' headers are published for their users, so that a
# user's include path holds no folder with a library's private headers:
#   include/contract  what every host's library provides (kes_core.h,
#                     kes_nodes.h, kes_app.h): the only library headers a
#                     module (treedoc, toolstrip) sees
#   include/ext       our libraries' additions and test hooks (*_ext.h,
#                     *_testing.h), for the tests, fuzzers, benchmarks and
#                     hostemu, through the targets kes_core_ext,
#                     kes_nodes_ext and kes_app_testing
# Each library keeps its own folder on its PRIVATE include path.
# tests/imports/check_headers.sh proves from the compiler's dependency
# records that a module object read no other project header.
set(KES_CONTRACT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include/contract)
set(KES_EXT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include/ext)

# kes_publish_headers(contract|ext HEADER...): copies the headers (relative
# to the calling folder) into that include folder, again whenever one changes.
function(kes_publish_headers kind)
  if(kind STREQUAL "contract")
    set(dest ${KES_CONTRACT_INCLUDE_DIR})
  elseif(kind STREQUAL "ext")
    set(dest ${KES_EXT_INCLUDE_DIR})
  else()
    message(FATAL_ERROR "kes_publish_headers: contract or ext, not ${kind}")
  endif()
  foreach(header ${ARGN})
    get_filename_component(name ${header} NAME)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${header} ${dest}/${name} COPYONLY)
  endforeach()
endfunction()
