# The socket programs: compiled by clang for the BPF target against the running kernel's
# type information (CO-RE relocations make the object load on other kernels too), then
# embedded in a libbpf skeleton header that tarvo_core includes.
find_program(TARVO_BPFTOOL bpftool PATHS /usr/sbin /sbin)
find_program(TARVO_BPF_CLANG NAMES clang clang-14)
if(NOT TARVO_BPFTOOL OR NOT TARVO_BPF_CLANG)
  message(FATAL_ERROR "bpftool and clang are needed to build the socket programs: run scripts/install-deps")
endif()
set(TARVO_VMLINUX_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF the socket programs are compiled against")
if(NOT EXISTS ${TARVO_VMLINUX_BTF})
  message(FATAL_ERROR "${TARVO_VMLINUX_BTF} is missing: the kernel must be built with BTF (CONFIG_DEBUG_INFO_BTF)")
endif()

set(TARVO_BPF_OUT ${CMAKE_BINARY_DIR}/bpf)
set(TARVO_BPF_SRC ${CMAKE_SOURCE_DIR}/src/resolver/bpf)
file(MAKE_DIRECTORY ${TARVO_BPF_OUT}/resolver)
add_custom_command(OUTPUT ${TARVO_BPF_OUT}/vmlinux.h
  COMMAND ${TARVO_BPFTOOL} btf dump file ${TARVO_VMLINUX_BTF} format c > ${TARVO_BPF_OUT}/vmlinux.h
  COMMENT "Kernel types for the socket programs")
add_custom_command(OUTPUT ${TARVO_BPF_OUT}/sockets.bpf.o
  COMMAND ${TARVO_BPF_CLANG} -O2 -g -target bpf -D__TARGET_ARCH_x86 -Wall -Werror
          -I${TARVO_BPF_OUT} -I${TARVO_BPF_SRC}
          -c ${TARVO_BPF_SRC}/sockets.bpf.c -o ${TARVO_BPF_OUT}/sockets.bpf.o
  DEPENDS ${TARVO_BPF_SRC}/sockets.bpf.c ${TARVO_BPF_SRC}/sockets_shared.h ${TARVO_BPF_OUT}/vmlinux.h
  COMMENT "Socket programs (BPF)")
add_custom_command(OUTPUT ${TARVO_BPF_OUT}/resolver/sockets.skel.h
  COMMAND ${TARVO_BPFTOOL} gen skeleton ${TARVO_BPF_OUT}/sockets.bpf.o name tarvo_sockets_bpf
          > ${TARVO_BPF_OUT}/resolver/sockets.skel.h
  DEPENDS ${TARVO_BPF_OUT}/sockets.bpf.o
  COMMENT "Socket programs' skeleton")
add_custom_target(tarvo_bpf DEPENDS ${TARVO_BPF_OUT}/resolver/sockets.skel.h)
add_dependencies(tarvo_core tarvo_bpf)
target_include_directories(tarvo_core PRIVATE ${TARVO_BPF_OUT})
