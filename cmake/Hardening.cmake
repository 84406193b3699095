# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on: the
# fortified C library functions (in optimized builds, where they work), the stack protector and
# stack clash protection, control-flow protection, position-independent executables and a
# read-only relocation table bound at start (relro, now). Only the hardening flags are taken;
# the build type keeps its own optimization and debug flags. Nothing is added where
# dpkg-buildflags is missing (a system that is not Debian's).
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without Debian's hardening flags")
  return()
endif()

function(quorvel_buildflags variable out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${DPKG_BUILDFLAGS} --get ${variable}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    set(flags "")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

quorvel_buildflags(CPPFLAGS cppflags)
quorvel_buildflags(CXXFLAGS cxxflags)
quorvel_buildflags(LDFLAGS ldflags)

set(QUORVEL_HARDENING_FLAGS)
foreach(flag ${cppflags})
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    # glibc's fortified functions need optimization; a Debug build would only warn.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
      $<$<NOT:$<CONFIG:Debug>>:${flag}>)
    list(APPEND QUORVEL_HARDENING_FLAGS ${flag})
  endif()
endforeach()
foreach(flag ${cxxflags})
  if(flag MATCHES "^-fstack-protector|^-fstack-clash-protection$|^-fcf-protection")
    add_compile_options(${flag})
    list(APPEND QUORVEL_HARDENING_FLAGS ${flag})
  endif()
endforeach()
foreach(flag ${ldflags})
  if(flag MATCHES "^-Wl,-z,(relro|now)$")
    add_link_options(${flag})
    list(APPEND QUORVEL_HARDENING_FLAGS ${flag})
  endif()
endforeach()
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
list(APPEND QUORVEL_HARDENING_FLAGS -fPIE -pie)
message(STATUS "Debian's hardening flags: ${QUORVEL_HARDENING_FLAGS}")
