# Cross build for 32-bit ARM (armhf: ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf, tests under qemu-arm:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/cross/arm-linux-gnueabihf.cmake -DZEMPRA_TESTS=ON
set(ZEMPRA_ALVO arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZEMPRA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
