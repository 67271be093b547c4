# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu, tests under
# qemu-aarch64:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross/aarch64-linux-gnu.cmake -DZEMPRA_TESTS=ON
set(ZEMPRA_ALVO aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEMPRA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
