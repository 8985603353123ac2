target_link_libraries(test_${modulo} PRIVATE PkgConfig::OPENH264 PkgConfig::TURBOJPEG PkgConfig::X11LIBS)
