# What the built libzempra offers and needs, against zempra.h:
#   cmake -DNM=nm -DCABECALHO=zempra.h -DCOMPARTILHADA=libzempra.so.1
#         [-DESTATICA=libzempra.a] -P simbolos.cmake
# The shared library exports only functions that the header marks
# ZEMPRA_API. With ESTATICA, the library whole: it exports every one of
# them, and the static library needs no C++ symbol it does not define
# itself (the C++ runtime's, say), which a C program's link would not find.
cmake_minimum_required(VERSION 3.20)

file(STRINGS "${CABECALHO}" declaracoes REGEX "^ZEMPRA_API ")
set(interface "")
foreach(d IN LISTS declaracoes)
  string(REGEX MATCH "([a-z_0-9]+)\\(" _ "${d}")
  list(APPEND interface ${CMAKE_MATCH_1})
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${COMPARTILHADA}" OUTPUT_VARIABLE saida COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" linhas "${saida}")
set(exportados "")
foreach(l IN LISTS linhas)
  string(REGEX REPLACE "^.* " "" nome "${l}")
  list(APPEND exportados ${nome})
endforeach()

set(erros "")
foreach(nome IN LISTS exportados)
  if(NOT nome IN_LIST interface)
    string(APPEND erros "  exported but not in zempra.h: ${nome}\n")
  endif()
endforeach()
if(ESTATICA)
  foreach(nome IN LISTS interface)
    if(NOT nome IN_LIST exportados)
      string(APPEND erros "  in zempra.h but not exported: ${nome}\n")
    endif()
  endforeach()
endif()

if(ESTATICA)
  execute_process(COMMAND "${NM}" --defined-only --no-demangle "${ESTATICA}" OUTPUT_VARIABLE definidos
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${NM}" --undefined-only --no-demangle "${ESTATICA}" OUTPUT_VARIABLE indefinidos
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " [A-Za-z] [^\n]+" definidos "${definidos}")
  string(REGEX REPLACE " [A-Za-z] " "" definidos "${definidos}")
  string(REGEX MATCHALL " U [^\n]+" indefinidos "${indefinidos}")
  string(REGEX REPLACE " U " "" indefinidos "${indefinidos}")
  list(REMOVE_DUPLICATES indefinidos)
  foreach(nome IN LISTS indefinidos)
    if(nome MATCHES "^(_Z|__cxa_|__gxx_|_Unwind_)" AND NOT nome IN_LIST definidos)
      string(APPEND erros "  the static library needs ${nome}, which it does not define\n")
    endif()
  endforeach()
endif()

if(erros)
  message(FATAL_ERROR "libzempra:\n${erros}")
endif()
list(LENGTH exportados n)
list(JOIN exportados ", " lista)
message(STATUS "libzempra exports ${n} functions of zempra.h: ${lista}")
