# Which of one issuer's CRLs counts (the stand-ins' shared comparison),
# over CRLs the openssl command line issues.
cx_add_gtest(providers_crl_order_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/crl_order_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crl_facts_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/crl_scope_test.cpp
    LIBS cx_provider_gost)
