# Native libraries that some modules need beyond the interpreter.

# Certificates, signatures, keys and ciphers: one static library of C++ code
# over OpenSSL, linked by every module that signs, parses or enciphers.
find_package(OpenSSL 3 REQUIRED)
file(GLOB KV_CERT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/cert/*.cpp)
if (KV_CERT_SOURCES)
  add_library(korvane_cert STATIC ${KV_CERT_SOURCES})
  nanobind_compile_options(korvane_cert)
  nanobind_set_visibility(korvane_cert)
  target_link_libraries(korvane_cert PUBLIC korvane_support OpenSSL::SSL OpenSSL::Crypto)
endif()
foreach(target korvane_quenlo_jelvast korvane_quenlo_quenlo korvane_core_sign korvane_core_crypto)
  if (TARGET ${target})
    if (TARGET korvane_cert)
      target_link_libraries(${target} PRIVATE korvane_cert)
    else()
      target_link_libraries(${target} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    endif()
  endif()
endforeach()

# HTTP(S).
find_package(CURL REQUIRED)
foreach(target korvane_core_hobrin)
  if (TARGET ${target})
    target_link_libraries(${target} PRIVATE CURL::libcurl)
  endif()
endforeach()
