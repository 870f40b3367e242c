# qvr_asset_table(TARGET NAME ROOT dir [FILES key=path...]): a static library holding the embedded
# table of every file under ROOT plus the single FILES under their keys, made by the asset
# generator at build time. The library's header "NAME.hpp" declares `qvr::shell::NAME()`.
#
# The blob comes in through an assembler file's .incbin, so the compiler never parses the stored
# bytes. Every input is a dependency (the folder is globbed again on each build), so adding,
# changing or removing a file remakes the table; the generator rewrites only the outputs whose
# content changed, and the blob's digest in the assembler file makes that file change with it.
enable_language(ASM)

function(qvr_asset_table target)
  cmake_parse_arguments(ARG "" "NAME;ROOT" "FILES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_ROOT)
    message(FATAL_ERROR "qvr_asset_table(${target}) needs NAME and ROOT")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-generated)
  file(GLOB_RECURSE root_files CONFIGURE_DEPENDS ${ARG_ROOT}/*)
  set(file_args)
  set(file_deps)
  foreach(item ${ARG_FILES})
    string(FIND "${item}" "=" eq)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${item}" ${after} -1 path)
    list(APPEND file_args --file ${item})
    list(APPEND file_deps ${path})
  endforeach()
  # The stamp is touched on every run, so a run that rewrote nothing is not repeated by the next
  # build; the table's files are byproducts, and what compiles them reruns only when they change.
  set(outputs ${out}/${ARG_NAME}.cpp ${out}/${ARG_NAME}.hpp ${out}/${ARG_NAME}.S ${out}/${ARG_NAME}.bin)
  add_custom_command(
    OUTPUT ${out}/${ARG_NAME}.stamp
    BYPRODUCTS ${outputs}
    COMMAND assetgen --name ${ARG_NAME} --out ${out} ${ARG_ROOT} ${file_args}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/${ARG_NAME}.stamp
    DEPENDS assetgen ${root_files} ${file_deps}
    COMMENT "Writing the asset table ${ARG_NAME}"
    VERBATIM)
  add_custom_target(${target}-table DEPENDS ${out}/${ARG_NAME}.stamp)
  add_library(${target} STATIC ${out}/${ARG_NAME}.cpp ${out}/${ARG_NAME}.S)
  add_dependencies(${target} ${target}-table)
  set_source_files_properties(${out}/${ARG_NAME}.S PROPERTIES OBJECT_DEPENDS ${out}/${ARG_NAME}.bin)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC shell)
  tabrix_warnings(${target})
endfunction()
