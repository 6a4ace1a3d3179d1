# The hardening Debian and Ubuntu build their packages with, on by default in every build without
# sanitizers: the stack protector, _FORTIFY_SOURCE, stack-clash and control-flow protection where
# the compiler has them, a read-only relocation table bound at start (-z relro -z now) and a
# position-independent executable. Sanitizer and fuzz builds go without: the sanitizers check
# those faults themselves, and glibc's checked functions would bypass their interceptors.
#
# A package build may bring the distribution's own flags on top (scripts/package-check passes
# dpkg-buildflags' CPPFLAGS, CXXFLAGS and LDFLAGS): a _FORTIFY_SOURCE level among them wins.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(SANITIZE OR LARKSPUR_FUZZ)
  set(larkspur_harden_default OFF)
else()
  set(larkspur_harden_default ON)
endif()
option(LARKSPUR_HARDEN "Build with the distributions' hardening flags" ${larkspur_harden_default})
# Debian 12 builds its packages with level 2, Ubuntu and Debian 13's gcc 14 allow 3.
set(LARKSPUR_FORTIFY_SOURCE 2 CACHE STRING "_FORTIFY_SOURCE level of hardened optimised builds")

if(LARKSPUR_HARDEN)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
  # Control-flow protection has one flag per architecture; clang takes the other one's with no
  # more than a warning, so each is tried only on its own, and any warning fails the try.
  set(flags -fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    list(APPEND flags -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND flags -mbranch-protection=standard)
  endif()
  set(CMAKE_REQUIRED_FLAGS -Werror)
  foreach(flag IN LISTS flags)
    string(MAKE_C_IDENTIFIER "LARKSPUR_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      add_compile_options(${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_FLAGS)
  add_compile_options(-Wformat -Werror=format-security)
  # glibc checks buffers only when optimising, and warns in a build that does not; gcc on Ubuntu
  # defines a level of its own, which -U replaces without a redefinition warning.
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_RELWITHDEBINFO}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                        "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${LARKSPUR_FORTIFY_SOURCE}>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# The source folder reads as /build/larkspur in the debug information and in stack traces
# (-ffile-prefix-map), whatever folder the tree was built in, so two builds of one commit give
# the same binary. Debug builds keep the real folder, where a debugger finds the sources.
set(LARKSPUR_SOURCE_PREFIX /build/larkspur CACHE STRING
    "The source folder's name in optimised builds' debug information (empty: the real one)")
if(LARKSPUR_SOURCE_PREFIX)
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=${LARKSPUR_SOURCE_PREFIX}>")
endif()
