# Compiles every C and C++ source of the firmware again, with its own
# command line from the firmware's compile_commands.json plus -fstack-usage,
# into OUT: one .su file per object, for the static stack analysis. The
# objects themselves are thrown away; the firmware build is left untouched.
#   cmake -DCOMMANDS=<firmware>/compile_commands.json -DOUT=<dir> -P stack-usage.cmake
if(NOT EXISTS "${COMMANDS}")
  message(FATAL_ERROR "stack usage: ${COMMANDS} does not exist (is the firmware built?)")
endif()
get_filename_component(OUT "${OUT}" ABSOLUTE)
file(READ "${COMMANDS}" json)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  if(NOT file MATCHES "\\.(c|cc|cpp|cxx)$")
    continue()  # assembly: the analysis reads its frames from the code
  endif()
  string(JSON dir GET "${json}" ${i} directory)
  string(JSON command GET "${json}" ${i} command)
  separate_arguments(args UNIX_COMMAND "${command}")
  # Own output, no dependency files of the firmware build touched.
  set(kept "")
  set(skip FALSE)
  foreach(arg IN LISTS args)
    if(skip)
      set(skip FALSE)
    elseif(arg STREQUAL "-o" OR arg STREQUAL "-MF" OR arg STREQUAL "-MT" OR arg STREQUAL "-MQ")
      set(skip TRUE)
    elseif(NOT arg MATCHES "^-M(D|MD)$")
      list(APPEND kept "${arg}")
    endif()
  endforeach()
  get_filename_component(name "${file}" NAME)
  execute_process(COMMAND ${kept} -fstack-usage -o "${OUT}/${i}-${name}.o"
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stack usage: compiling ${file} failed:\n${err}")
  endif()
endforeach()
