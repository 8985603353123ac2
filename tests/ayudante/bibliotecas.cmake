# The helper's modules, the test account server, X to draw on the test display, and the programs the end-to-end test runs:
# the service, the helper itself and the request client.
target_link_libraries(test_${modulo} PRIVATE ayudante servidor_cuenta servidor_encuentro
                      PkgConfig::X11LIBS)
add_dependencies(test_${modulo} tolva_servicio tolva-ayudante tolva_pedido_prueba)
