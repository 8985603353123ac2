target_link_libraries(test_${modulo} PRIVATE PkgConfig::X11LIBS)
