#pragma once
// The bodies of the commands the dispatcher runs itself: the session-control commands, the
// file-sending commands, page opening, the elevated relaunch and the connect. Each gets its
// arguments already read and answers with its JSON value or its rejection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/despacho/despacho.h"
#include "app/pagina.h"

namespace app::despacho {

namespace texto {
inline constexpr std::string_view TITULO_ARCHIVOS = "Mandar archivos";
inline constexpr std::string_view SIN_PROGRAMA = "No se encontró Brena Tolva en este equipo ({}).";
inline constexpr std::string_view ADMIN_SIN_RESULTADO = "No se pudo abrir Brena Tolva como administrador.";
inline constexpr std::string_view ADMIN_NEGADO =
    "Brena Tolva no se abrió como administrador: Windows pidió permiso y no se dio.";
inline constexpr std::string_view ADMIN_ERROR =
    "No se pudo abrir Brena Tolva como administrador (error {} de Windows).";
}  // namespace texto

// ---- the open session (all on the main thread)
Resultado entrada(Contexto& c, const Entrada& evento);
Resultado pedir_clave(Contexto& c);
Resultado ctrl_alt_supr(Contexto& c);
Resultado pedir_carpeta(Contexto& c, const std::string& ruta);
Resultado traer_archivo(Contexto& c, const std::string& ruta);
Resultado cancelar_archivo(Contexto& c, std::uint32_t id);
// Shows a received file or folder: only a path inside the received-files folder (that folder
// itself when none is given); anything else is left alone.
Resultado mostrar_archivo(Contexto& c, const std::optional<std::string>& ruta);
Resultado desconectar(Contexto& c);
Resultado servicio_sas(Contexto& c);
Resultado pedir_permiso(Contexto& c, const std::string& cual);

// ---- files to the host (tasks)
Resultado elegir_archivos(Contexto& c);
Resultado mandar_soltados(Contexto& c);

// ---- the web site and the relaunch
// The https address of an allowed page: help pages ("ayuda", "ayuda/<slug>", each with an
// optional "#<slug>") on the default server, the five account pages on the configured one.
// None for anything else, and when the server has no account base.
std::optional<std::string> direccion_de_pagina(std::string_view pagina,
                                               const std::optional<std::string>& servidor);
Resultado abrir_pagina(Contexto& c, const std::string& pagina);
// The arguments of the elevated instance: "--tras", the process id, and "--compartir" while
// this app hosts in process.
std::vector<std::string> argumentos_relanzar(long pid, bool compartiendo);
Resultado abrir_como_administrador(Contexto& c);

// ---- the viewer
Resultado conectar(Contexto& c, nucleo::visor::PeticionConectar peticion,
                   nucleo::visor::CanalesPagina canales);

}  // namespace app::despacho
