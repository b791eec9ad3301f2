# What the cross toolchain files share: Debian's cross compiler for HV_CROSS_TRIPLET, the
# libraries of Debian multiarch in /usr/lib/HV_CROSS_MULTIARCH (scripts/setup installs them),
# and test programs run under HV_CROSS_EMULATOR (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HV_CROSS_TRIPLET}-g++)
# Libraries and package configurations are looked up in /usr/lib/HV_CROSS_MULTIARCH.
set(CMAKE_LIBRARY_ARCHITECTURE ${HV_CROSS_MULTIARCH})
set(CMAKE_CROSSCOMPILING_EMULATOR ${HV_CROSS_EMULATOR})
# Not the build machine's own libraries: pkg-config and the searches look at those only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${HV_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)
