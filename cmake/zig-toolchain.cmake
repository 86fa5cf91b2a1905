# Builds the extension modules for an old glibc with zig's clang, so that one
# wheel runs on every Linux with glibc 2.17 or later (the manylinux2014 floor).
#
#   pip wheel . -C cmake.define.CMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake
#
# zig ships the headers and link stubs of each glibc release and builds its own
# libc++ and libc++abi, which it links statically: the module needs nothing of
# the C++ runtime that the target machine has (or lacks), and the version
# script keeps all of it hidden. The system's g++ cannot do this: it links
# against this machine's glibc, whose symbol versions (2.34 and later) an older
# system does not have.
#
# The unwinder is the exception: it must be the one that glibc's pthread_exit
# uses, libgcc_s (present on every glibc system, and allowed by every
# manylinux policy). zig's own libunwind would receive that unwinder's frames
# while the interpreter ends a worker thread, and crash. See also
# src/toolchain/foreign_rethrow.cpp.
#
# ZIG names the zig executable (for example the one that the PyPI package
# `ziglang` installs); otherwise zig is looked up on PATH. BRASK_ZIG_TARGET
# picks the target, by default x86_64-linux-gnu.2.17. aarch64-linux-gnu.2.17
# compiles and links too (with Debian's libgcc-s1-arm64-cross), but nothing
# here tags or runs such a module yet.

set(BRASK_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "zig target: ARCH-linux-gnu.GLIBC")

if(DEFINED ENV{ZIG} AND NOT "$ENV{ZIG}" STREQUAL "")
  set(_brask_zig "$ENV{ZIG}")
else()
  find_program(_brask_zig NAMES zig)
endif()
if(NOT _brask_zig)
  message(FATAL_ERROR "zig not found: pip install ziglang, then set ZIG to its zig executable")
endif()

string(REGEX MATCH "^[^-]+" _brask_arch "${BRASK_ZIG_TARGET}")
# Only another architecture is a cross build: an older glibc on this one still
# runs here, and CMake may run what it builds.
if(NOT _brask_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${_brask_arch}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
endif()

set(BRASK_ZIG_TOOLCHAIN ON)

# libgcc_s of the target architecture: this machine's own, or that of
# Debian's cross packages (libgcc-s1-arm64-cross) for another one.
find_file(BRASK_LIBGCC_S libgcc_s.so.1
  PATHS "/lib/${_brask_arch}-linux-gnu" "/usr/lib/${_brask_arch}-linux-gnu"
        "/usr/${_brask_arch}-linux-gnu/lib"
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT BRASK_LIBGCC_S)
  message(FATAL_ERROR "libgcc_s.so.1 for ${_brask_arch} not found")
endif()
# CMakeLists.txt links the extension modules with it, by its path and so
# before zig's own libraries: every _Unwind_* reference binds to it and zig's
# libunwind is never pulled in. (Only the modules: this machine's libgcc_s
# needs a newer glibc than the target's, which an executable may not.)

set(CMAKE_C_COMPILER "${_brask_zig}" cc -target "${BRASK_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER "${_brask_zig}" c++ -target "${BRASK_ZIG_TARGET}")

# The archiver must know the target's object format; CMake takes a single
# executable here, so small scripts stand in for `zig ar` and `zig ranlib`.
set(_brask_tools "${CMAKE_BINARY_DIR}/zig-tools")
foreach(_tool ar ranlib)
  file(WRITE "${_brask_tools}/${_tool}.tmp" "#!/bin/sh\nexec \"${_brask_zig}\" ${_tool} \"$@\"\n")
  file(COPY_FILE "${_brask_tools}/${_tool}.tmp" "${_brask_tools}/${_tool}" ONLY_IF_DIFFERENT)
  file(CHMOD "${_brask_tools}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${_brask_tools}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_brask_tools}/ranlib" CACHE FILEPATH "" FORCE)
