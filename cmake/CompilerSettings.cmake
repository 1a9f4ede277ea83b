# Compiler settings shared by every target of the project.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Line tables (-g1) rather than full debug information: they are what a
# backtrace or a sanitizer report needs, and full information made every
# compile a third slower and every link several times larger.
# CMake's own default is replaced; a value given on the command line stays.
if(CMAKE_CXX_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING
      "Flags used by the CXX compiler during RELWITHDEBINFO builds." FORCE)
endif()

# The fastest linker the compiler can drive: lld, else gold, else its
# default. Links of the big static libraries into each test program, tool
# and module took several times longer with GNU ld, most of it waiting on
# the output. A linker named on the command line stays.
if(NOT CMAKE_LINKER_TYPE AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=")
  include(CheckLinkerFlag)
  foreach(ld IN ITEMS lld gold)
    check_linker_flag(CXX "-fuse-ld=${ld}" ZORVANE_HAS_LD_${ld})
    if(ZORVANE_HAS_LD_${ld})
      add_link_options("-fuse-ld=${ld}")
      break()
    endif()
  endforeach()
endif()

# The module's line tables are written zlib-compressed: they are four fifths
# of its 120 MB, and every editable install zips the module into a wheel
# and unzips it again, which took 5 s a time for the uncompressed file.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" ZORVANE_HAS_LD_COMPRESS_DEBUG)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Paths are hashed relative to the source tree, so a fresh clone elsewhere
  # (CI, a second worktree) reuses what an earlier build compiled. The price
  # is a compile directory in the debug information that may name the other
  # clone.
  # The collector thresholds below change how the compiler uses memory, not
  # what it writes, so they stay out of the cache's key.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      "CCACHE_IGNOREOPTIONS=--param=ggc-min-expand=* --param=ggc-min-heapsize=*" ${CCACHE_PROGRAM})
endif()

# GCC collects its own heap each time it has doubled past 128 MB. The unity
# batches, heavy with Eigen's templates (and with the sanitizers' checks in
# the sanitized build), allocate 2-3 GB each and spent about a tenth of their
# compile time collecting; collecting only past 2 GB, and then past five
# times that, takes that tenth off every cold build for about a quarter more
# peak memory a compile. The object code is the same either way.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=2097152)
endif()

# A kinematic bake must be bit-identical across runs and machines: no fused
# multiply-add contraction and no fast-math anywhere.
add_library(zorvane_flags INTERFACE)
target_compile_options(zorvane_flags INTERFACE -ffp-contract=off -fno-fast-math)

add_library(zorvane_warnings INTERFACE)
target_compile_options(zorvane_warnings INTERFACE -Wall -Wextra)

if(ZORVANE_SANITIZE)
  # The GoogleTest programs' own code (ZORVANE_SUITE) is checked for heap
  # and global memory errors only: the undefined-behaviour checks are for the
  # libraries under test, and instrumenting every assertion's expansion with
  # them doubled a suite's compile time. Its stack frames are left
  # unpoisoned (asan-stack=0): the redzones around every assertion's
  # temporaries cost the suites two fifths more compile time, about a third
  # of the sanitized build's, and guard only the tests' own locals; the
  # libraries' frames keep their redzones and the use-after-return check.
  # In the libraries, the checks that cost most compile time and find nothing
  # the others miss are left out: vptr (the classes are final and never
  # downcast), null and alignment (the address checks catch the access
  # itself) and pointer-overflow (every index is bounds-checked). The
  # arithmetic, shift, bounds, bool, enum and float-to-integer checks stay;
  # with them gone the libraries compiled twice as slowly as under the
  # address checks alone.
  target_compile_options(zorvane_flags INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:ZORVANE_SUITE>>,-fsanitize=address$<SEMICOLON>--param=asan-stack=0,-fsanitize=address$<COMMA>undefined$<COMMA>float-cast-overflow$<SEMICOLON>-fno-sanitize=vptr$<COMMA>null$<COMMA>alignment$<COMMA>pointer-overflow>
    -fno-omit-frame-pointer)
  target_link_options(zorvane_flags INTERFACE -fsanitize=address,undefined)
  # The libraries the suites spend most of their running time in (the
  # collision code's small Eigen functions, the JSON reader) compile at -O1:
  # at -Og each of those functions stays a call, and the stack-use-after-
  # return check gives every call a frame of its own, so the collision suites
  # ran in half the time at -O1 for a few seconds more of compiling. The
  # other libraries stay at the faster-compiling level the build type gives.
  set(ZORVANE_SANITIZE_OPTIMIZED zorvane_collide zorvane_base CACHE STRING
      "Libraries compiled at -O1 in a sanitized build")
endif()
if(ZORVANE_SANITIZE_THREAD)
  target_compile_options(zorvane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zorvane_flags INTERFACE -fsanitize=thread)
endif()
