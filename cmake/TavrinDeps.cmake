# Libraries from Debian's packages, found once for every component.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 QUIET)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers url)
include(TavrinAsio)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(CBC REQUIRED IMPORTED_TARGET cbc)

include(GoogleTest)

include(TavrinWarnings)
include(TavrinBlake3)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Its flags carry -pthread, which the shared precompiled header is made without; the threads come
# from Threads::Threads when linking.
get_target_property(tavrin_secret_options PkgConfig::LIBSECRET INTERFACE_COMPILE_OPTIONS)
if(tavrin_secret_options)
  list(REMOVE_ITEM tavrin_secret_options -pthread)
  set_target_properties(PkgConfig::LIBSECRET PROPERTIES INTERFACE_COMPILE_OPTIONS
                                                        "${tavrin_secret_options}")
endif()
find_package(Protobuf REQUIRED)
