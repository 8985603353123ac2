target_link_libraries(test_visor PRIVATE nlohmann_json::nlohmann_json fmt::fmt servidor_encuentro)
