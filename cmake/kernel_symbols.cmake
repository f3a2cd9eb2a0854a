# Fails when an object of the kernel of one kind of processor defines a
# symbol that is visible outside it and not in that kind's namespace.
#
#   cmake -DNM=nm -DKIND=kind_avx2 -DOBJECTS="a.o;b.o" -P kernel_symbols.cmake
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} --defined-only --extern-only ${object}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${object}")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(strays)
  foreach(symbol IN LISTS symbols)
    if(symbol AND NOT symbol MATCHES "${KIND}")
      list(APPEND strays "${symbol}")
    endif()
  endforeach()
  if(strays)
    list(JOIN strays "\n  " strays)
    message(FATAL_ERROR "${object} defines symbols outside ${KIND}:\n  ${strays}")
  endif()
endforeach()
message(STATUS "only ${KIND} symbols in ${OBJECTS}")
