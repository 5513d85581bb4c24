# The portable build (TERVIK_PORTABLE): on Linux, as close to a Mac's build
# as this system gets. clang with libc++ stands in for Apple's toolchain, the
# C++ libraries that Debian ships compiled against libstdc++ come from their
# sources or headers instead ({fmt} header-only, GoogleTest from
# /usr/src/googletest), every platform guard takes the branch macOS takes
# wherever it has a POSIX form (TERVIK_LINUX_API is 0), and a Linux-only
# call left unguarded in our own code fails the build (portable_check).

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT APPLE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  add_link_options(-stdlib=libc++)
endif()

if(NOT APPLE)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest package)")
  if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "TERVIK_PORTABLE builds GoogleTest from ${GTEST_SOURCE_DIR}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its targets come as GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE PORTABLE_CHECK_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/core/*.hpp
     ${CMAKE_SOURCE_DIR}/cli/*.cpp ${CMAKE_SOURCE_DIR}/cli/*.hpp
     ${CMAKE_SOURCE_DIR}/programs/*.cpp ${CMAKE_SOURCE_DIR}/programs/*.hpp)
set(PORTABLE_CHECK_STAMP ${CMAKE_BINARY_DIR}/portable_check.stamp)
add_custom_command(
  OUTPUT ${PORTABLE_CHECK_STAMP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/portable_check.py
          --compiler ${CMAKE_CXX_COMPILER} --root ${CMAKE_SOURCE_DIR} --stamp ${PORTABLE_CHECK_STAMP}
          -DTERVIK_LINUX_API=0 ${PORTABLE_CHECK_SOURCES}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/portable_check.py ${PORTABLE_CHECK_SOURCES}
  COMMENT "Checking our sources for calls that macOS lacks"
  VERBATIM)
add_custom_target(portable_check ALL DEPENDS ${PORTABLE_CHECK_STAMP})
