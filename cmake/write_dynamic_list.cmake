# cmake -DNM=<nm> -DMODULE=<shared object> -DOUTPUT=<file> -P write_dynamic_list.cmake
# Writes a linker dynamic list of every name in MODULE's dynamic symbol
# table. OUTPUT is left untouched when the names did not change, so that the
# executable is not relinked for a module change that binds to nothing new.
execute_process(
  COMMAND ${NM} --dynamic --portability ${MODULE}
  OUTPUT_VARIABLE symbols
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}: ${errors}")
endif()

# One "name type [value size]" per line; undefined names carry the version
# they were linked against (name@VERSION).
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "${MODULE} has no dynamic symbols")
endif()

set(text "{\n")
foreach(name IN LISTS names)
  string(APPEND text "  \"${name}\";\n")
endforeach()
string(APPEND text "};\n")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
