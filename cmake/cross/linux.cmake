# What the cross toolchains share: Debian's cross compiler for ZEMPRA_ALVO
# (a GNU triplet: g++-${ZEMPRA_ALVO}, headers and libraries under
# /usr/${ZEMPRA_ALVO}), and, where the machine cannot run the target's
# programs itself, qemu-user to run them (the tests and their discovery).
# Set ZEMPRA_ALVO, CMAKE_SYSTEM_PROCESSOR and ZEMPRA_QEMU (empty when the
# kernel runs the target's programs natively), then include this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZEMPRA_ALVO}-gcc)
set(CMAKE_CXX_COMPILER ${ZEMPRA_ALVO}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEMPRA_ALVO})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs one program, not the system: -L makes it look for the
# dynamic loader and the shared libraries of the target under its root.
# (binfmt_misc would let the kernel start such programs by itself, but a
# container or a CI machine may lack it.) The path is absolute because the
# tests exec the emulator themselves.
if(ZEMPRA_QEMU)
  find_program(ZEMPRA_QEMU_PROGRAMA ${ZEMPRA_QEMU})
  if(ZEMPRA_QEMU_PROGRAMA)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEMPRA_QEMU_PROGRAMA} -L /usr/${ZEMPRA_ALVO})
  else()
    message(WARNING "${ZEMPRA_QEMU} not found (Debian: apt-get install qemu-user): "
                    "the programs build, but the tests cannot run on this machine.")
  endif()
endif()
