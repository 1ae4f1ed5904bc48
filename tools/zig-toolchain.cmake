# The toolchain `make dist` builds the wheel with: zig's clang and libc++,
# targeting glibc 2.28 (see tools/zig-c++). CMake's own search would miss the
# archiver and ranlib, and without them it turns link-time optimisation off.
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib)
set(CMAKE_CXX_COMPILER_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar)
set(CMAKE_CXX_COMPILER_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib)
