# Boost.Asio and Beast compiled once. Header-only, each file that includes them compiles their
# non-template code (the reactor, the scheduler, socket and TLS calls, the HTTP parser) again, and
# the linker keeps one copy; with separate compilation that code comes from two small libraries.
# Every target that uses Boost's headers gets the core one, every target that links OpenSSL::SSL
# the TLS one; a file that includes Asio in a target that links neither fails to link, loudly.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

set(_tavrin_asio_dir ${CMAKE_BINARY_DIR}/asio)
file(CONFIGURE OUTPUT ${_tavrin_asio_dir}/asio.cpp CONTENT
  "// The non-template code of Boost.Asio and Beast, compiled once for every program.\n#include <boost/asio/impl/src.hpp>\n#include <boost/beast/src.hpp>\n")
file(CONFIGURE OUTPUT ${_tavrin_asio_dir}/asio_ssl.cpp CONTENT
  "// The non-template code of Boost.Asio's TLS streams, compiled once for every program.\n#include <boost/asio/ssl/impl/src.hpp>\n")

add_library(tavrin_asio STATIC ${_tavrin_asio_dir}/asio.cpp)
target_include_directories(tavrin_asio SYSTEM PRIVATE $<TARGET_PROPERTY:Boost::headers,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tavrin_asio PUBLIC Threads::Threads)
add_library(tavrin_asio_ssl STATIC ${_tavrin_asio_dir}/asio_ssl.cpp)
target_include_directories(tavrin_asio_ssl SYSTEM PRIVATE $<TARGET_PROPERTY:Boost::headers,INTERFACE_INCLUDE_DIRECTORIES>
                           $<TARGET_PROPERTY:OpenSSL::SSL,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tavrin_asio_ssl PUBLIC tavrin_asio)
set_target_properties(tavrin_asio tavrin_asio_ssl PROPERTIES POSITION_INDEPENDENT_CODE ON)

set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES tavrin_asio)
set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES tavrin_asio_ssl)
