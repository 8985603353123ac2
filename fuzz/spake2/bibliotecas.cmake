target_link_libraries(fuzz_spake2 PRIVATE PkgConfig::SODIUM)
