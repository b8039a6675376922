# PBKDF2 of the stand-ins' shared pieces, checked against Python's hashlib
# and OpenSSL's own PBKDF2.
cx_add_gtest(providers_pbkdf2_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pbkdf2_test.cpp
    LIBS cx_provider_gost)
