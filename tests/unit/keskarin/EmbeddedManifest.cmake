# cmake -DEXECUTABLE=Keskarin.exe -P EmbeddedManifest.cmake
# Fails unless the executable carries the manifest's elevation request and its supported systems.
if(NOT EXISTS "${EXECUTABLE}")
  message(FATAL_ERROR "no executable at '${EXECUTABLE}'")
endif()
set(expected
  "<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"
  "{e2011457-1546-43c5-a5fe-008deee3d3f0}"   # Vista
  "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"   # 7
  "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"   # 8
  "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"   # 8.1
  "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")  # 10
file(READ "${EXECUTABLE}" content HEX)
foreach(text IN LISTS expected)
  string(HEX "${text}" hex)
  string(FIND "${content}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "'${text}' is missing from ${EXECUTABLE}")
  endif()
endforeach()
message(STATUS "manifest found in ${EXECUTABLE}")
