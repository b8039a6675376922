# Envelope tests: the engine code against the system's libcrypto, which the
# tests also call themselves to open what the engine made.
foreach(_name ossl_envelope_test)
  cx_add_gtest(engines_ssl_${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_name}.cpp
               LIBS ${CX_TEST_LIBS} OpenSSL::Crypto DEPENDS advapi32)
endforeach()
