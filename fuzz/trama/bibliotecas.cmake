target_link_libraries(fuzz_trama PRIVATE PkgConfig::SODIUM)
