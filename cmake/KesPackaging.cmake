# Debian packages through CPack (cpack -G DEB in a build folder, or the
# target "package"):
#   kescfg-device       the programs, their manual pages, units, system users
#                       file, bus policy, bash completions and the guide
#                       (install components programs and deploy)
#   libkesconfig1       the client library's shared object (library)
#   libkesconfig-dev    its headers, static library, pkg-config and CMake
#                       files (dev)
#   <package>-dbgsym    the debug symbols of the first two, split off their
#                       stripped binaries (.ddeb files, Debian's way)
# The binaries are built with dpkg-buildflags' flags (cmake/KesBuildFlags.cmake),
# the daemons kescfg and farcall installed to /usr/sbin, the tools to
# /usr/bin, the library to the multiarch folder; the maintainer scripts
# (deploy/debian/) create the system users and enable, start, stop and
# forget the units as dh_installsystemd does.
# The architecture is the one the build is for: armhf in the cross build,
# the host's otherwise.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kescfg-device)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kescfg device developers <kescfg@example.invalid>")
set(CPACK_PACKAGE_VENDOR "kescfg device developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug symbols of every package with binaries in a -dbgsym package: CPack
# splits them off the unstripped binaries (so CPACK_STRIP_FILES stays off)
# with the objcopy and readelf of the build's own toolchain.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(CMAKE_OBJCOPY)
  set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
endif()
if(CMAKE_READELF)
  set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KesDbgsymFix.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(KES_DEB_ARCH armhf)
  # dpkg-shlibdeps finds the armhf libraries through multiarch.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/lib/arm-linux-gnueabihf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KES_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kes_dpkg_rc)
  if(NOT kes_dpkg_rc EQUAL 0)
    message(FATAL_ERROR "dpkg --print-architecture failed: the packages need dpkg")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KES_DEB_ARCH})

cpack_add_component_group(device)
cpack_add_component_group(lib)
cpack_add_component_group(dev)
cpack_add_component(programs GROUP device)
cpack_add_component(deploy GROUP device)
cpack_add_component(library GROUP lib)
cpack_add_component(dev GROUP dev)

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME kescfg-device)
set(CPACK_DEBIAN_DEVICE_DESCRIPTION "configuration services of the device
kescfg serves the device's configuration database on the message bus, each
read and write one exchange with the settings web service; kescfg_cli is its
operator tool, farcall runs AT commands sent by text message from trusted
numbers, and bootbank shows and changes the boot metadata of the two
software sets.")
# init-system-helpers: deb-systemd-helper and deb-systemd-invoke of the
# maintainer scripts; passwd: useradd where systemd-sysusers is missing.
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "dbus, init-system-helpers (>= 1.52), passwd")
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkesconfig${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "client library of the kescfg configuration service
Reads, writes, listings, deletes and syncs of the settings that kescfg keeps,
change subscriptions and validators, over the message bus.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/lib/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkesconfig-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the kescfg configuration service (development files)
Headers, the static library, a pkg-config file (kesconfig) and a CMake
package (find_package(KesConfig)) for programs that use the client library.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libkesconfig${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libsystemd-dev")

# Every package carries the copyright file and a changelog in its
# documentation folder, as Debian asks.
set(KES_DEB_SOURCE kescfg-device)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog)
foreach(pair "programs;kescfg-device" "library;libkesconfig${PROJECT_VERSION_MAJOR}"
             "dev;libkesconfig-dev")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
