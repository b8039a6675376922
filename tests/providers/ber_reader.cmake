# The stand-ins' reader of BER, checked against libcrypto's reading and
# writing of the same bytes.
cx_add_gtest(providers_ber_reader_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ber_reader_test.cpp
    LIBS cx_provider_gost)
