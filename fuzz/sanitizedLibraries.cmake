# What every harness under fuzz/ shares: the project's libraries it links come from the
# AddressSanitizer/UBSan build that `scripts/test --sanitize` makes (build-sanitize/, g++), so that a
# memory fault or undefined behaviour anywhere under a harness is reported, not only in the units the
# harness compiles itself.
#
# The harness's own units are compiled by clang with libFuzzer's coverage and the same sanitizers
# (clang has no code page 1251 execution character set, so the product's sources cannot all be built
# by it; coverage feedback comes from these units). clang++ links the whole against clang's sanitizer
# runtimes alone: g++'s instrumented code calls the same __asan_* and __ubsan_* entry points (both
# runtimes come from compiler-rt, ASan's interface version 8 on both sides), and g++'s libasan and
# libubsan are never linked, so one runtime sees every access.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(top ${CMAKE_CURRENT_LIST_DIR}/..)
set(VSK_BUILD_DIR ${top}/build-sanitize CACHE PATH
  "g++ build tree of the project made with -DVSK_SANITIZE=ON (scripts/test --sanitize)")

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz harnesses build with clang (CC=clang CXX=clang++) for libFuzzer")
endif()
if(NOT EXISTS ${VSK_BUILD_DIR}/CMakeCache.txt)
  message(FATAL_ERROR "${VSK_BUILD_DIR} is not a build tree: run scripts/test --sanitize first, or build the "
    "libraries with cmake -S . -B build-sanitize -DVSK_SANITIZE=ON")
endif()
file(STRINGS ${VSK_BUILD_DIR}/CMakeCache.txt sanitized REGEX "^VSK_SANITIZE:BOOL=")
if(NOT sanitized STREQUAL "VSK_SANITIZE:BOOL=ON")
  message(FATAL_ERROR "${VSK_BUILD_DIR} is not built with -DVSK_SANITIZE=ON: a fault in its libraries "
    "would go unreported under the harness")
endif()

# Compile and link options of a harness: libFuzzer, AddressSanitizer and UBSan, a fault ending the run.
set(VSK_FUZZ_FLAGS -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined)

# The project libraries `names` (paths under the build tree, as pki/libvsk_pki.a) into `out`, each
# checked to be there.
function(vsk_fuzz_libraries out)
  set(libs)
  foreach(name ${ARGN})
    set(lib ${VSK_BUILD_DIR}/${name})
    if(NOT EXISTS ${lib})
      message(FATAL_ERROR "${lib} is missing: build it in ${VSK_BUILD_DIR} first "
        "(cmake --build ${VSK_BUILD_DIR} --target <library>)")
    endif()
    list(APPEND libs ${lib})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# The harness `target`: its compile and link options, and the project libraries (in one group, as
# they refer to one another) followed by the system libraries `ARGN`.
function(vsk_fuzz_link target libraries)
  target_compile_options(${target} PRIVATE ${VSK_FUZZ_FLAGS} -finput-charset=UTF-8)
  target_link_options(${target} PRIVATE ${VSK_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${libraries} -Wl,--end-group ${ARGN})
endfunction()
