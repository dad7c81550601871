# cmake -DHEADER=include/x.h -DBINARY=x.dll -DOBJDUMP=... [-DALLOWED_IMPORTS=a.dll] -P CheckHeaderExports.cmake
# Fails when the functions the public header declares differ from the DLL's export table
# (as sets), or when a declared function has no `<name>_fn` pointer type beside it. The
# compiler already holds each export to its declared signature (exports.cpp includes the
# header); this catches an export added or removed on one side only.

file(READ ${HEADER} header)
string(REGEX MATCHALL "QV_CALL [a-z_0-9]+\\(" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "QV_CALL ([a-z_0-9]+)\\(" "\\1" name "${declaration}")
  list(APPEND declared ${name})
  if(NOT header MATCHES "\\(QV_CALL \\*${name}_fn\\)")
    message(FATAL_ERROR "${HEADER}: ${name} has no ${name}_fn function type")
  endif()
endforeach()
if(NOT declared)
  message(FATAL_ERROR "${HEADER} declares no function")
endif()

# The export table check of every deliverable, with the header's declarations as the list.
set(EXPECTED_EXPORTS ${declared})
include(${CMAKE_CURRENT_LIST_DIR}/CheckBinary.cmake)
