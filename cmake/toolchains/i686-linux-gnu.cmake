# Cross build for i386, 32-bit x86 (g++-i686-linux-gnu, the i386 libraries of Debian
# multiarch). Its tests run under qemu-user too, so a host without 32-bit support runs them.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HV_CROSS_TRIPLET i686-linux-gnu)
set(HV_CROSS_MULTIARCH i386-linux-gnu)
set(HV_CROSS_EMULATOR qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
