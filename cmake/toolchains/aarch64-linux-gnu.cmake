# Cross build for AArch64 with Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64
# libraries of Debian multiarch (libssl-dev:arm64, libgtest-dev:arm64, ...; scripts/setup
# installs them). Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and package configurations are looked up in /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# Not the build machine's own libraries: pkg-config and the searches look at aarch64-linux-gnu only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)
