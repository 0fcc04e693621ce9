# Debian's build flags: what dpkg-buildflags gives a package build with
# every hardening feature on (hardening=+all: _FORTIFY_SOURCE, the stack
# protector, format checks, relro and bindnow; PIE is the Debian compiler's
# default), for the architecture the build is for (armhf in the cross
# build), so that the programs and libraries of a build are those its
# Debian packages carry. Off in the sanitizer and fuzzer builds, whose
# instrumentation the fortified C library functions would hide from, and
# where dpkg-buildflags is missing (not a Debian machine).
#   -DKES_DEB_BUILDFLAGS=OFF   the compiler's own flags only
option(KES_DEB_BUILDFLAGS "Compile and link with the flags of dpkg-buildflags" ON)

if(KES_DEB_BUILDFLAGS AND NOT KES_SANITIZE AND NOT KES_BUILD_FUZZ)
  find_program(KES_DPKG_BUILDFLAGS dpkg-buildflags)
  if(KES_DPKG_BUILDFLAGS)
    set(kes_flag_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
    if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      list(APPEND kes_flag_env DEB_HOST_ARCH=armhf)
    endif()
    foreach(var CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND env ${kes_flag_env} ${KES_DPKG_BUILDFLAGS} --get ${var}
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE kes_${var} OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE kes_rc)
      if(NOT kes_rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${var} failed")
      endif()
    endforeach()
    string(APPEND CMAKE_C_FLAGS " ${kes_CPPFLAGS} ${kes_CFLAGS}")
    string(APPEND CMAKE_CXX_FLAGS " ${kes_CPPFLAGS} ${kes_CXXFLAGS}")
    foreach(kind EXE SHARED MODULE)
      string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kes_LDFLAGS}")
    endforeach()
    message(STATUS "dpkg-buildflags: ${kes_CPPFLAGS} ${kes_CXXFLAGS} ${kes_LDFLAGS}")
  endif()
endif()
