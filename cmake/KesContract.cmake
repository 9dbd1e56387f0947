# The contract of the host's libraries, from tests/imports/contract.txt (the
# symbols a module may import, one a line: library, linker name, comment):
#   kes_contract_exports(TARGET LIB)  TARGET exports LIB's contract and nothing
#                                     else (a version script; on Windows a .def)
#   kes_contract_stub(LIB SOURCES...) LIB_contract, the link stub modules link
#                                     against instead of LIB
#   kes_link_contract_only(MODULE)    MODULE links the stubs instead of the
#                                     libraries, and every reference it makes
#                                     must resolve at link time
set(KES_CONTRACT_LIST ${CMAKE_SOURCE_DIR}/tests/imports/contract.txt)
set(KES_CONTRACT_DIR ${CMAKE_BINARY_DIR}/contract)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KES_CONTRACT_LIST})

# kes_contract_symbols(LIB OUT): LIB's contract symbols, as linker names.
function(kes_contract_symbols lib out)
  file(STRINGS ${KES_CONTRACT_LIST} lines REGEX "^${lib}[ \t]")
  set(symbols "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^${lib}[ \t]+([^ \t#]+).*$" "\\1" symbol "${line}")
    list(APPEND symbols ${symbol})
  endforeach()
  if(NOT symbols)
    message(FATAL_ERROR "${KES_CONTRACT_LIST} lists no symbol of ${lib}")
  endif()
  set(${out} ${symbols} PARENT_SCOPE)
endfunction()

# The export list of LIB's contract, written only when it changes: on Linux
# a version script (LIB.map), on Windows a module definition file (LIB.def).
function(kes_contract_list_file lib out)
  kes_contract_symbols(${lib} symbols)
  if(WIN32)
    list(JOIN symbols "\n    " body)
    set(file ${KES_CONTRACT_DIR}/${lib}.def)
    file(CONFIGURE OUTPUT ${file} CONTENT "EXPORTS\n    ${body}\n" @ONLY)
  else()
    list(JOIN symbols ";\n    " body)
    set(file ${KES_CONTRACT_DIR}/${lib}.map)
    file(CONFIGURE OUTPUT ${file} CONTENT "{\n  global:\n    ${body};\n  local:\n    *;\n};\n" @ONLY)
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

function(kes_contract_exports target lib)
  kes_contract_list_file(${lib} file)
  if(WIN32)
    target_sources(${target} PRIVATE ${file})
  else()
    target_link_options(${target} PRIVATE "LINKER:--version-script=${file}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# The stub: on Linux LIB's own sources built again into
# contract/libLIB.so, exporting the contract alone under LIB's SONAME, so
# that a module linked against it loads the real LIB at run time (the
# module's run path is $ORIGIN alone: kes_link_contract_only). On Windows an
# import library for LIB.dll made from the contract's .def file.
function(kes_contract_stub lib)
  kes_contract_list_file(${lib} file)
  set(stub ${lib}_contract)
  if(WIN32)
    find_program(KES_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool dlltool REQUIRED)
    set(import ${KES_CONTRACT_DIR}/lib${lib}_contract.dll.a)
    add_custom_command(OUTPUT ${import}
      COMMAND ${KES_DLLTOOL} --input-def ${file} --dllname ${lib}.dll --output-lib ${import}
      DEPENDS ${file} VERBATIM)
    add_custom_target(${stub}_import DEPENDS ${import})
    add_library(${stub} INTERFACE)
    add_dependencies(${stub} ${stub}_import)
    target_link_libraries(${stub} INTERFACE ${import})
  else()
    add_library(${stub} SHARED ${ARGN})
    kes_contract_exports(${stub} ${lib})
    set_target_properties(${stub} PROPERTIES OUTPUT_NAME ${lib} NO_SONAME ON
                          LIBRARY_OUTPUT_DIRECTORY ${KES_CONTRACT_DIR})
    target_link_options(${stub} PRIVATE "LINKER:-soname,lib${lib}.so")
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
      set_property(TARGET ${stub} PROPERTY ${property} $<TARGET_PROPERTY:${lib},${property}>)
    endforeach()
  endif()
  target_include_directories(${stub} INTERFACE ${KES_CONTRACT_INCLUDE_DIR})
endfunction()

# A deliverable links the contract alone: the kes_core and kes_app it names
# become their stubs (kes_nodes itself exports the contract alone), and an
# undefined reference fails the link (-z defs) instead of waiting for the
# loader. Its run path is $ORIGIN only, never the stubs' folder.
function(kes_link_contract_only module)
  get_target_property(libraries ${module} LINK_LIBRARIES)
  list(TRANSFORM libraries REPLACE "^(kes_core|kes_app)$" "\\1_contract")
  set_property(TARGET ${module} PROPERTY LINK_LIBRARIES ${libraries})
  if(NOT WIN32)
    set_target_properties(${module} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
    if(NOT (KES_SANITIZE OR KES_TSAN) OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_link_options(${module} PRIVATE "LINKER:-z,defs")
    endif()
  endif()
endfunction()
