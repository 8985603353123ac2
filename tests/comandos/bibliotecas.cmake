# The app core with the command layer, and libsystemd for the stand-in file manager on its own bus.
target_link_libraries(test_${modulo} PRIVATE app PkgConfig::SYSTEMD)
