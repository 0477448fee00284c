# VT_SANITIZE: "" (none), "address" (ASan + UBSan) or "thread" (TSan).
set(VT_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(VT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown VT_SANITIZE value '${VT_SANITIZE}'")
endif()

# Adds what a sanitizer build needs to an executable (the TSan suppressions).
function(vt_sanitizer_support target)
  if(VT_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TsanSuppressions.cpp)
  endif()
endfunction()
