# Cross build for the device's processor: 32-bit ARM, hard-float ABI
# (Debian's arm-linux-gnueabihf cross compilers and the armhf -dev packages
# through multiarch; scripts/deps-armhf.sh installs them).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# The test programs run under qemu-user: ctest and gtest_discover_tests
# prefix every test program of the build with CMAKE_CROSSCOMPILING_EMULATOR.
# Programs that a test starts itself are armhf binaries too; they run through
# binfmt_misc (scripts/deps-armhf.sh registers qemu-arm) or, where the kernel
# does not allow that, through KES_EMULATOR (scripts/test-armhf.sh).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KES_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KES_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KES_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KES_CROSS_TRIPLET})

# Large-file interfaces (64-bit off_t, ino_t and directory offsets), as is
# usual for a 32-bit target: files and block devices past 2 GiB stay
# reachable, and a 32-bit program on a 64-bit kernel - every test of this
# build under qemu-user - can read directories: ext4 hands such a process
# 64-bit directory cookies, which the 32-bit readdir() refuses with
# EOVERFLOW, so directory walks (nftw, opendir) would find nothing.
#
# -Wno-psabi: g++ notes at every std::vector<std::pair<...>> passed by value
# that GCC 7.1 changed how such arguments are passed on ARM. Everything here
# is built by the one compiler, so the note tells nothing and would bury the
# real warnings of the build.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Multiarch keeps the armhf libraries beside the host's ones under /usr
# (/usr/lib/arm-linux-gnueabihf), so the search roots stay the host's; the
# library architecture above keeps find_library and find_package in the
# armhf folders. The cross C library and libstdc++ that programs link
# against live in the toolchain's own prefix (/usr/arm-linux-gnueabihf),
# which the compiler searches by itself.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the armhf .pc files (and the architecture-free ones).
# The toolchain file is read again for every try_compile, so this holds for
# the whole configure step.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KES_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# User-mode emulation for everything the build or ctest runs of its own
# products. The guest's loader and C library are the multiarch libc6:armhf
# (/lib/ld-linux-armhf.so.3), the same build as the libc.so.6 that every
# armhf library is found beside. Not the cross toolchain's copy in
# /usr/arm-linux-gnueabihf: "-L /usr/arm-linux-gnueabihf" would load that
# prefix's ld.so together with the multiarch libc.so.6, two different glibc
# builds, and a forked child then crashes in the C library before it can
# exec. "-L /" means no prefix and overrides a QEMU_LD_PREFIX from outside.
find_program(KES_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(NOT EXISTS /lib/ld-linux-armhf.so.3)
  message(WARNING "libc6:armhf is not installed: the armhf programs cannot run "
                  "here (run scripts/deps-armhf.sh)")
endif()
if(KES_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KES_QEMU_ARM};-L;/")
else()
  message(WARNING "qemu-arm not found: the armhf test programs cannot run here "
                  "(install qemu-user, or run scripts/deps-armhf.sh)")
endif()
