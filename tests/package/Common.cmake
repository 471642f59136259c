# Shared by the package tests' cmake -P scripts.

# run(COMMAND [ARGS...]): runs the command and fails the test, with its output, when it fails;
# its standard output is left in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The exported targets in the CMake package folder DIR require C++20 of whoever links them (so a
# consumer that sets no standard compiles the headers) and name their include directory once.
function(check_exported_targets dir)
  file(READ ${dir}/qormarshalTargets.cmake text)
  string(REPLACE ";" "|" text "${text}")  # keep each property's own list whole below
  foreach(target qorcore qortransport qormarshal)
    if(NOT text MATCHES "set_target_properties\\(qormarshal::${target} PROPERTIES\n([^)]*)\\)")
      message(FATAL_ERROR "${dir}/qormarshalTargets.cmake exports no qormarshal::${target}")
    endif()
    set(properties "${CMAKE_MATCH_1}")
    if(NOT properties MATCHES "INTERFACE_COMPILE_FEATURES \"[^\"]*cxx_std_20")
      message(FATAL_ERROR "qormarshal::${target} does not require C++20:\n${properties}")
    endif()
    if(NOT properties MATCHES "INTERFACE_INCLUDE_DIRECTORIES \"([^\"]*)\"")
      message(FATAL_ERROR "qormarshal::${target} names no include directory:\n${properties}")
    endif()
    string(REPLACE "|" ";" includes "${CMAKE_MATCH_1}")
    set(unique ${includes})
    list(REMOVE_DUPLICATES unique)
    if(NOT includes STREQUAL unique)
      message(FATAL_ERROR "qormarshal::${target} names an include directory more than once: ${includes}")
    endif()
  endforeach()
endfunction()
