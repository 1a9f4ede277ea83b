# Dependency lookup. Everything comes from the system (Debian packages) or
# from the Python environment (nanobind); nothing is vendored.
find_package(Python 3.10 COMPONENTS Interpreter Development.Module REQUIRED
             OPTIONAL_COMPONENTS Development.SABIModule)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)

find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)

# Bullet ships a float and a float64 build with the same symbol names; the
# whole module links the float64 one only.
pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet-float64)

# The studio server: Boost.Asio and Boost.Beast, header-only, included by
# one source file.
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)

# The cloth solver's sparse Cholesky: CHOLMOD's C API (Eigen's wrapper takes
# no given ordering), with its own AMD ordering.
find_path(CHOLMOD_INCLUDE_DIR cholmod.h PATH_SUFFIXES suitesparse REQUIRED)
find_library(CHOLMOD_LIBRARY cholmod REQUIRED)
add_library(zorvane_cholmod INTERFACE)
target_include_directories(zorvane_cholmod SYSTEM INTERFACE ${CHOLMOD_INCLUDE_DIR})
target_link_libraries(zorvane_cholmod INTERFACE ${CHOLMOD_LIBRARY})

# Crate files frame their sections with LZ4 blocks.
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

# Project bundles are zip archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

find_path(PUGIXML_INCLUDE_DIR pugixml.hpp)
find_library(PUGIXML_LIBRARY pugixml)
add_library(zorvane_pugixml INTERFACE)
target_include_directories(zorvane_pugixml SYSTEM INTERFACE ${PUGIXML_INCLUDE_DIR})
target_link_libraries(zorvane_pugixml INTERFACE ${PUGIXML_LIBRARY})

if(ZORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
