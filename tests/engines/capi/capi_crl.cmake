# CRLs that must count (file forms, user-only CRLs, partitions, an expired
# newer CRL, a separate CRL signer, the CA's name written otherwise, a CRL
# delivered again) and the CRL folder read while an operator replaces its
# file, through the dispatcher, against "openssl verify -crl_check".
cx_add_gtest(engines_capi_capi_crl_counting_test
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_crl_counting_test.cpp
             LIBS ${CMAKE_DL_LIBS}
             DEPENDS cxhub2x cx_capi2x advapi32 kernel32 capitool
             INCLUDES ${CMAKE_SOURCE_DIR}/include
             ENVIRONMENT "${CX_TEST_LOADS_BUILD_LIBRARIES}")
