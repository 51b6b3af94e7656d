# The sources of the time-stamp client library (VskTspClient); the fuzz harness (fuzz/CMakeLists.txt)
# compiles the same list.
set(VSK_TSP_SOURCES
  tspToken.cpp
  tspClient.cpp
)
list(TRANSFORM VSK_TSP_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
