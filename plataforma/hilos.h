#pragma once
// Names for threads. Linux keeps at most 15 bytes of a thread's name, so longer names keep
// their longest prefix that fits without cutting a UTF-8 character.

#include <string>
#include <string_view>
#include <thread>

namespace plataforma {

inline constexpr std::size_t LARGO_NOMBRE_HILO = 15;

// The name as the kernel will keep it.
std::string nombre_de_hilo_recortado(std::string_view nombre);

// Names the calling thread.
void nombrar_este_hilo(std::string_view nombre);

// The calling thread's name as the kernel has it.
std::string nombre_de_este_hilo();

// Starts a named thread. The name is set by the new thread itself before `f` runs.
template <typename F>
std::thread lanzar_hilo(std::string nombre, F&& f) {
  return std::thread([nombre = std::move(nombre), f = std::forward<F>(f)]() mutable {
    nombrar_este_hilo(nombre);
    f();
  });
}

}  // namespace plataforma
