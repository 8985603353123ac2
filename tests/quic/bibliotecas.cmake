# The certificate and the pinned check are examined with GnuTLS itself.
target_link_libraries(test_quic PRIVATE PkgConfig::GNUTLS)
