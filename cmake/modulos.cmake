# A library made of every source under its folder (sub-folders included), so a new module is
# just a new file.
function(tolva_biblioteca nombre tipo)
  file(GLOB_RECURSE fuentes CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER fuentes EXCLUDE REGEX "/(tests|bench)/")
  list(FILTER fuentes INCLUDE REGEX "\\.cpp$")
  if(NOT fuentes)
    # A library whose modules are still to come links as an empty one.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/vacio.cpp "")
    set(fuentes ${CMAKE_CURRENT_BINARY_DIR}/vacio.cpp)
  endif()
  add_library(${nombre} ${tipo} ${fuentes})
  target_include_directories(${nombre} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
