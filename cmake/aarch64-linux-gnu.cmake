# Cross build for 64-bit Arm with Debian's cross compiler: ./build.sh
# cross-arm64. ISA-L for arm64 cannot be installed beside the host's, so its
# packages are unpacked into ARM64_ISAL_ROOT and found there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
if(DEFINED ARM64_ISAL_ROOT)
  # The arm64 .pc file only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ARM64_ISAL_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARM64_ISAL_ROOT})
endif()
