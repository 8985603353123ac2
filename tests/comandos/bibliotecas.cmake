# The app core with the command layer, the test account server, and libsystemd for the
# stand-in file manager on its own bus.
target_link_libraries(test_${modulo} PRIVATE app servidor_cuenta PkgConfig::SYSTEMD)
