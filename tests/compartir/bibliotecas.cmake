# The app core, the service's pipe server (run in process as a stand-in for the whole service),
# the test servers, and the programs the real-service test starts.
target_link_libraries(test_${modulo} PRIVATE app servicio servidor_cuenta servidor_encuentro
                      PkgConfig::SECRET)
add_dependencies(test_${modulo} tolva_servicio tolva_ayudante_prueba tolva_pedido_prueba)
