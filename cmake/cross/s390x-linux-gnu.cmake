# Cross build for s390x (IBM Z: 64-bit, big-endian) with Debian's
# g++-s390x-linux-gnu, tests under qemu-s390x:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/cross/s390x-linux-gnu.cmake -DZEMPRA_TESTS=ON
set(ZEMPRA_ALVO s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZEMPRA_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
