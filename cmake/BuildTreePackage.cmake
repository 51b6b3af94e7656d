# The build tree is a package of its own, for builds that stand on the tree's libraries rather than on
# an installed copy (the fuzz harnesses of fuzz/ stand on the sanitized tree):
#   find_package(Vsk CONFIG REQUIRED PATHS <build tree> NO_DEFAULT_PATH)
# VskConfig.cmake is the installed package's, which finds the outside libraries; VskTargets.cmake
# beside it holds every library target of the tree as Vsk::<name>, the private ones too, so that
# whatever a library links can be linked from the package. VskUnits.cmake says how each library
# compiles its own units, for a build that compiles some of them itself:
# VSK_UNITS_<target>_INCLUDE_DIRECTORIES and _COMPILE_DEFINITIONS, and _LINK_LIBRARIES, what the
# library links, named as in the build (without the Vsk:: of the package).

# Called after the library's folders are added; vsk_targets_below is PlatformFloor.cmake's.
function(vsk_export_build_tree)
  vsk_targets_below(${VSK_TOP_DIR} ${VSK_TOP_DIR} targets)
  set(libraries)
  set(units)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(home ${target} SOURCE_DIR)
    file(RELATIVE_PATH where ${VSK_TOP_DIR} ${home})
    # The program, the tests and the benchmarks are no part of the library.
    if(NOT type MATCHES "_LIBRARY$" OR where MATCHES "^(app|tests|bench)(/|$)")
      continue()
    endif()
    list(APPEND libraries ${target})
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
        string(APPEND units
          "set(VSK_UNITS_${target}_${property} [==[$<TARGET_PROPERTY:${target},${property}>]==])\n")
      endforeach()
    endif()
  endforeach()
  export(TARGETS ${libraries} NAMESPACE Vsk:: FILE ${PROJECT_BINARY_DIR}/VskTargets.cmake)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/VskUnits.cmake CONTENT "${units}")
endfunction()
