#include "plataforma/hilos.h"

#include <pthread.h>

namespace plataforma {

std::string nombre_de_hilo_recortado(std::string_view nombre) {
  if (nombre.size() <= LARGO_NOMBRE_HILO) return std::string(nombre);
  std::size_t largo = LARGO_NOMBRE_HILO;
  // Step back over continuation bytes so a multi-byte character is not cut in half.
  while (largo > 0 && (static_cast<unsigned char>(nombre[largo]) & 0xC0) == 0x80) --largo;
  return std::string(nombre.substr(0, largo));
}

void nombrar_este_hilo(std::string_view nombre) {
  pthread_setname_np(pthread_self(), nombre_de_hilo_recortado(nombre).c_str());
}

std::string nombre_de_este_hilo() {
  char nombre[LARGO_NOMBRE_HILO + 1] = {};
  pthread_getname_np(pthread_self(), nombre, sizeof nombre);
  return nombre;
}

}  // namespace plataforma
