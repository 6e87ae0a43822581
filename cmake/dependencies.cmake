# Third-party libraries, all from Debian packages; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
# The packaged library is built without development checks; they change the layout of its
# classes, so a debug build must not turn them on in our half.
set_property(TARGET PkgConfig::SIMDJSON APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SIMDJSON_DEVELOPMENT_CHECKS=0)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CLI11 CONFIG QUIET)

# libstemmer ships no pkg-config file.
find_library(STEMMER_LIBRARY NAMES stemmer REQUIRED)
find_path(STEMMER_INCLUDE_DIR NAMES libstemmer.h REQUIRED)
add_library(kor_stemmer INTERFACE)
target_link_libraries(kor_stemmer INTERFACE ${STEMMER_LIBRARY})
target_include_directories(kor_stemmer SYSTEM INTERFACE ${STEMMER_INCLUDE_DIR})

# Debian builds cpp-httplib as a shared library; its pkg-config file carries the feature
# defines (OpenSSL, zlib, brotli) that fix the layout of its classes, so they must match.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(kor_httplib INTERFACE)
target_link_libraries(kor_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)

# The program's allocator. An import's reader, storing and indexing threads allocate and free
# each other's records; mimalloc does that markedly faster than glibc's malloc. Sanitizer
# builds keep the sanitizer's allocator.
option(KOR_MIMALLOC "link the program and the benchmarks with mimalloc" ON)
add_library(kor_allocator INTERFACE)
if(KOR_MIMALLOC AND NOT KOR_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  find_library(MIMALLOC_LIBRARY NAMES mimalloc REQUIRED)
  # Nothing calls mimalloc by name: it replaces malloc by being loaded before the C library,
  # so it must not be dropped as unneeded.
  target_link_libraries(kor_allocator INTERFACE "-Wl,--push-state,--no-as-needed" ${MIMALLOC_LIBRARY}
                        "-Wl,--pop-state")
endif()
