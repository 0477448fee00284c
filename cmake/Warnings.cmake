# Strict warnings for our own targets only (third-party code keeps its own flags).
#
# Warnings become errors only where asked for (the project's presets and CI turn this on): a
# compiler or build type that we do not test must never fail a user's build on a warning. CI also
# builds the programs in Release, where GCC 12 at -O3 reports false -Wrestrict and similar
# warnings (for instance for "literal" + std::string) that the other build types do not show.
option(VT_WARNINGS_AS_ERRORS "Treat compiler warnings in our own code as errors" OFF)

function(vt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                                           -Woverloaded-virtual)
  if(VT_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
