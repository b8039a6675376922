# The CTR-ACPKM ciphers the stand-ins decrypt CMS content with, checked
# against the published examples of their key changes.
cx_add_gtest(providers_acpkm_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/acpkm_test.cpp
    LIBS cx_provider_gost)
