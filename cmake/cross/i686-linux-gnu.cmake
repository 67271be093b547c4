# Cross build for i686-linux-gnu with Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/cross/i686-linux-gnu.cmake -DZEMPRA_TESTS=ON
# The kernel of an x86-64 machine runs i686 programs itself: no emulator.
set(ZEMPRA_ALVO i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEMPRA_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
