# The service's modules, and the programs its tests start: the service itself, the helper
# stand-in and the request client.
target_link_libraries(test_${modulo} PRIVATE servicio)
add_dependencies(test_${modulo} tolva_servicio tolva_ayudante_prueba tolva_pedido_prueba)
target_compile_definitions(test_${modulo} PRIVATE
  TOLVA_UNIDAD="${PROJECT_SOURCE_DIR}/servicio/BrenaTolva.service")
