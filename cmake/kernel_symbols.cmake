# Fails when an object of the kernel of one kind of processor defines code
# that is visible outside it and not in that kind's namespace. (Data the
# compiler emits for all, such as a constant or the exception handling's
# personality, is the same in every kind.)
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
    # nm's types T and W: code, strong or weak.
    if(symbol MATCHES " [TW] " AND NOT symbol MATCHES "${KIND}")
      list(APPEND strays "${symbol}")
    endif()
  endforeach()
  if(strays)
    list(JOIN strays "\n  " strays)
    message(FATAL_ERROR "${object} defines symbols outside ${KIND}:\n  ${strays}")
  endif()
endforeach()
message(STATUS "only ${KIND} symbols in ${OBJECTS}")
