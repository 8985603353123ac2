# The app core, the fake account server its client is checked against, and libsecret itself to
# lock the test keyring.
target_link_libraries(test_${modulo} PRIVATE app servidor_cuenta PkgConfig::SECRET)
