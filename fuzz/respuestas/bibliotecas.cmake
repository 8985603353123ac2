target_link_libraries(fuzz_respuestas PRIVATE OpenSSL::SSL OpenSSL::Crypto)
