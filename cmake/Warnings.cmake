# Warnings are errors in our own code only; third-party headers come in as SYSTEM includes. They
# are errors only where the developers' scripts and CI ask for it: a packager's build with another
# compiler or flags must not fail on a new warning.
option(KORVANEL_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)

function(korvanel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough)
  if(KORVANEL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12 at -O3 reports -Wrestrict inside std::string's own copies (GCC bug 105329), wherever a
  # string is built from pieces; the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
  endif()
endfunction()
