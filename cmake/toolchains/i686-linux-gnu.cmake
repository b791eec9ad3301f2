# Cross build for i386 (32-bit x86) with Debian's cross compiler (g++-i686-linux-gnu) and the
# i386 libraries of Debian multiarch (libssl-dev:i386, libgtest-dev:i386, ...; scripts/setup
# installs them). Test programs run under qemu-user, so a host without 32-bit support runs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Libraries and package configurations are looked up in /usr/lib/i386-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
# Not the build machine's own libraries: pkg-config and the searches look at i386-linux-gnu only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)
