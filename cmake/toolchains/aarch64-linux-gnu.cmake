# Cross build for AArch64 (g++-aarch64-linux-gnu, the arm64 libraries of Debian multiarch).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HV_CROSS_TRIPLET aarch64-linux-gnu)
set(HV_CROSS_MULTIARCH aarch64-linux-gnu)
set(HV_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
