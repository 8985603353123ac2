// The page: this device, the connect form, the session view and the app's events.

import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/space-grotesk/latin-500.css';
import '@fontsource/space-grotesk/latin-700.css';
import './estilo.css';

import { puente } from './puente.js';
import { agruparCodigo, darFormaDeCodigo, elemento, mostrarNota, soloDigitos, textoDeError } from './comun.js';
import { PantallaRemota } from './pantalla.js';
import { crearDialogos } from './dialogos.js';
import { anotarConexion, buscarConexion, crearConexiones } from './conexiones.js';
import { PanelArchivos } from './archivos.js';

const ids = [
  'cuenta', 'cuenta-texto', 'boton-cuenta', 'inicio', 'nombre-equipo', 'compartir',
  'ayuda-compartir', 'credenciales', 'mi-id', 'codigo', 'otro-codigo', 'estado-servidor',
  'estado-servidor-texto', 'direcciones', 'permisos', 'elevar', 'elevar-texto', 'boton-elevar',
  'servicio-estado', 'estado-anfitrion', 'estado-texto', 'cortar', 'nota-anfitrion',
  'mostrar-recibidos', 'desatendido', 'desatendido-texto', 'boton-desatendido', 'form-conectar',
  'direccion', 'codigo-remoto', 'conectar', 'error-conectar', 'conexiones', 'pie', 'version',
  'abrir-ajustes', 'servidor-actual', 'sesion', 'nombre-remoto', 'medidas', 'ctrl-alt-supr',
  'boton-archivos', 'pantalla-completa', 'desconectar', 'pantalla', 'espera', 'aviso-video',
  'bloqueo-sesion', 'soltar', 'soltar-a', 'panel-archivos', 'cerrar-archivos', 'archivos-a',
  'elegir-archivos', 'carpeta-arriba', 'carpeta-actual', 'lista-carpeta', 'nota-carpeta',
  'lista-transferencias', 'sin-transferencias',
];
// el.notaAnfitrion for #nota-anfitrion, and so on.
const el = Object.fromEntries(
  ids.map((id) => [id.replace(/-(\w)/g, (_, c) => c.toUpperCase()), elemento(id)]),
);

// Page state.
let equipoActual = null;
let resumenActual = null;
let estadoServidorActual = { estado: 'conectando', detalle: '' };

const invocar = (comando, argumentos) => puente.invocar(comando, argumentos);
const sinEsperar = (comando, argumentos) => invocar(comando, argumentos).catch(() => {});

const pantalla = new PantallaRemota(
  el.pantalla,
  () => {
    el.espera.hidden = true;
  },
  (texto) => {
    el.medidas.textContent = texto;
  },
  (evento) => panel.evento(evento),
  (motivo) => mostrarBloqueo(motivo),
  (aviso) => {
    el.avisoVideo.textContent = aviso;
    el.avisoVideo.hidden = false;
    el.espera.hidden = false;
  },
);

// What the dialogs and the connection list use of the main view.
const pagina = {
  equipo: () => equipoActual,
  mostrarEquipo,
  mostrarCuenta,
  mostrarDesatendido,
  servidorConectando() {
    estadoServidorActual = { estado: 'conectando', detalle: '' };
  },
  sesionVisible: () => !el.sesion.hidden,
  conectarPropio,
  cargarPropios: () => conexiones.cargarPropios(),
  marcarActividad: () => conexiones.marcarActividad(),
  abrirDialogoTurno: (motivo, reintento) => dialogos.abrirDialogoTurno(motivo, reintento),
};
const dialogos = crearDialogos(pagina);
const conexiones = crearConexiones(pagina);

const panel = new PanelArchivos(
  {
    panel: el.panelArchivos,
    destino: el.archivosA,
    elegir: el.elegirArchivos,
    arriba: el.carpetaArriba,
    actual: el.carpetaActual,
    lista: el.listaCarpeta,
    notaCarpeta: el.notaCarpeta,
    transferencias: el.listaTransferencias,
    vacio: el.sinTransferencias,
  },
  // The panel opens to show it, without asking for a listing: a listing that failed would
  // otherwise be asked again and again.
  (texto) => {
    mostrarNota(el.notaCarpeta, texto, 'falla');
    el.panelArchivos.hidden = false;
  },
);
// Files dropped on the window are taken only during a session with a host that takes them.
let soltarPermitido = false;

// --- This device ------------------------------------------------------------------------

function mostrarEquipo(e) {
  equipoActual = e;
  el.nombreEquipo.textContent = e.nombre;
  el.compartir.checked = e.compartiendo;
  el.compartir.disabled = e.siempre;
  el.credenciales.hidden = !e.compartiendo;
  el.ayudaCompartir.hidden = e.compartiendo;
  el.miId.textContent = e.id;
  el.direcciones.textContent = e.direcciones?.length ? e.direcciones.join(' · ') : 'sin red local';
  el.codigo.textContent = agruparCodigo(e.codigo);
  el.servidorActual.textContent = e.servidor || 'ninguno';
  mostrarEstadoServidor();
  ponerEstadoAnfitrion(e.compartiendo ? 'esperando' : 'apagado');
  mostrarCuenta();
  mostrarDesatendido();
  mostrarElevar();
  mostrarServicio();
  revisarPermisos();
  // The own group's title and the technician prompt follow the snapshot.
  conexiones.mostrarConexiones();
}

const textosServidor = {
  local: 'Sin servidor: solo en tu red',
  conectando: 'Conectando al servidor…',
  enLinea: 'Se puede entrar por internet',
  sinConexion: 'Sin conexión al servidor: solo en tu red',
};

function ponerEstadoServidor(estado, detalle) {
  el.estadoServidor.dataset.estado = estado;
  el.estadoServidorTexto.textContent = textosServidor[estado] ?? detalle ?? '';
  el.estadoServidor.title = estado === 'sinConexion' ? (detalle ?? '') : '';
}

function mostrarEstadoServidor() {
  if (equipoActual?.servidor)
    ponerEstadoServidor(estadoServidorActual.estado, estadoServidorActual.detalle);
  else ponerEstadoServidor('local', '');
}

const textosAnfitrion = {
  apagado: 'Nadie puede conectarse a este equipo.',
  esperando: 'Esperando conexión…',
  conectado: '',
};

function ponerEstadoAnfitrion(estado, texto) {
  el.estadoAnfitrion.dataset.estado = estado;
  el.estadoTexto.textContent = texto ?? textosAnfitrion[estado];
  el.cortar.hidden = estado !== 'conectado';
}

function mostrarServicio() {
  const e = equipoActual;
  if (!e) return;
  const servicio = e.porServicio && e.compartiendo;
  el.servicioEstado.hidden = !servicio;
  el.otroCodigo.disabled = servicio && (!resumenActual || !!resumenActual.visor);
  if (!servicio) return;
  el.codigo.textContent = resumenActual ? agruparCodigo(resumenActual.codigo) : '· · ·';
  el.servicioEstado.textContent = e.siempre
    ? 'Lo comparte el servicio de Windows, también con la app cerrada y la pantalla bloqueada: así se entra con el acceso desatendido. Para dejar de compartir, desactiva el acceso desatendido.'
    : 'Lo comparte el servicio de Windows: quien te ayuda llega también a las ventanas de administrador y a la pantalla de bloqueo.';
  if (resumenActual?.servidor) {
    estadoServidorActual = { estado: resumenActual.servidor, detalle: resumenActual.detalle ?? '' };
    mostrarEstadoServidor();
  }
  const conectado = el.estadoAnfitrion.dataset.estado === 'conectado';
  if (resumenActual?.visor && !conectado)
    ponerEstadoAnfitrion('conectado', `${resumenActual.visor} está viendo y controlando este equipo.`);
  else if (!resumenActual?.visor && conectado) ponerEstadoAnfitrion('esperando');
}

function mostrarElevar(destacado = false) {
  const e = equipoActual;
  el.elevar.hidden = !(e.sistema === 'windows' && e.compartiendo && !e.porServicio);
  el.botonElevar.hidden = e.administrador;
  el.elevar.dataset.destacado = String(destacado && !e.administrador);
  el.elevarTexto.textContent = e.administrador
    ? 'Abierto como administrador: quien te ayuda puede usar las ventanas de administrador. Los avisos de permisos de Windows los contestas tú.'
    : destacado
      ? 'Quien te ayuda no puede usar la ventana de administrador que tienes al frente. Haz tú el clic, o abre Brena Tolva como administrador: la sesión se corta y te da un código nuevo.'
      : 'Si quien te ayuda tiene que usar un instalador u otra ventana de administrador, abre Brena Tolva como administrador. La sesión se corta y te da un código nuevo.';
}

async function cambiarCompartir(activo) {
  if (activo) estadoServidorActual = { estado: 'conectando', detalle: '' };
  el.compartir.disabled = true;
  try {
    mostrarEquipo(await invocar('compartir', { activo }));
  } catch (e) {
    el.compartir.checked = equipoActual.compartiendo;
    mostrarNota(el.notaAnfitrion, textoDeError(e), 'falla');
  } finally {
    el.compartir.disabled = equipoActual.siempre;
  }
}

function mostrarCuenta() {
  const e = equipoActual;
  el.cuenta.hidden = !e.conCuentas;
  if (!e.conCuentas) return;
  const negrita = (texto) => {
    const b = document.createElement('b');
    b.textContent = texto;
    return b;
  };
  if (e.empresa && e.tecnico) {
    el.cuentaTexto.replaceChildren(
      `${e.tecnico.rol} de ${e.tecnico.empresa} · `,
      negrita(e.tecnico.correo),
    );
    el.cuenta.title = 'Tu turno se cierra tras 30 minutos sin usar Brena Tolva; vuelves con tu clave.';
    el.botonCuenta.textContent = 'Cerrar turno';
  } else if (e.empresa) {
    el.cuentaTexto.replaceChildren(`Equipo de ${e.empresa.nombre}`);
    el.cuenta.title =
      'Para conectarte a otros equipos desde aquí, entra como técnico con tu correo y tu clave.';
    el.botonCuenta.textContent = 'Entrar como técnico';
  } else if (e.cuenta) {
    el.cuentaTexto.replaceChildren(negrita(e.cuenta.correo));
    el.cuenta.title = '';
    el.botonCuenta.textContent = 'Salir';
  } else {
    el.cuentaTexto.replaceChildren('Sin cuenta');
    el.cuenta.title = 'Para conectarte por ID, entra a tu cuenta. Es gratis.';
    el.botonCuenta.textContent = 'Entrar a tu cuenta';
  }
}

function mostrarDesatendido() {
  const e = equipoActual;
  el.desatendido.hidden = !e.conCuentas;
  if (!e.conCuentas) return;
  let texto, boton, ayuda;
  if (e.empresa) {
    texto = e.empresa.grupo ? `${e.empresa.nombre} · ${e.empresa.grupo}` : e.empresa.nombre;
    boton = 'Salir de la empresa';
    ayuda = 'Sus técnicos entran sin que haya nadie, con su correo y su clave. Brena Tolva se abre solo al iniciar sesión.';
  } else if (e.cuenta && e.desatendido) {
    texto = 'Activo';
    boton = 'Desactivar';
    ayuda = 'Entras desde tus otros equipos con tu cuenta y la clave. Brena Tolva se abre solo al iniciar sesión.';
  } else if (e.cuenta) {
    texto = 'Desactivado';
    boton = 'Activar';
    ayuda = 'Entra a este equipo desde tus otros equipos sin que haya nadie, o únelo a una empresa.';
  } else {
    texto = 'Desactivado';
    boton = 'Unir a una empresa';
    ayuda = 'Si es un equipo de una empresa, únelo con el código que te dieron.';
  }
  el.desatendidoTexto.textContent = texto;
  el.botonDesatendido.textContent = boton;
  el.botonDesatendido.title = ayuda;
  el.botonDesatendido.hidden = false;
}

// The permissions box belongs to a system this app does not report; it stays hidden there.
function revisarPermisos() {
  const e = equipoActual;
  if (!e || e.sistema !== 'macos' || !e.compartiendo) {
    el.permisos.hidden = true;
    return;
  }
  invocar('permisos').then(
    (p) => {
      el.permisos.hidden = !!(p?.pantalla && p?.accesibilidad);
      for (const item of el.permisos.querySelectorAll('[data-pedir]'))
        item.dataset.listo = String(!!p?.[item.dataset.pedir]);
    },
    () => {},
  );
}

// --- Events of the app --------------------------------------------------------------------

function alAnfitrion(p) {
  switch (p?.tipo) {
    case 'conectado':
      ponerEstadoAnfitrion(
        'conectado',
        `${p.visor} (${p.direccion}) está viendo y controlando este equipo.`,
      );
      mostrarNota(el.notaAnfitrion, '');
      break;
    case 'desconectado':
      ponerEstadoAnfitrion(equipoActual?.compartiendo ? 'esperando' : 'apagado');
      mostrarNota(el.notaAnfitrion, `Terminó la sesión con ${p.visor}. ${p.motivo}`);
      if (equipoActual) mostrarElevar();
      break;
    case 'rechazado': {
      const donde = p.direccion === 'por internet' ? 'por internet' : `desde ${p.direccion}`;
      mostrarNota(el.notaAnfitrion, `Alguien intentó entrar ${donde} con un código equivocado.`, 'aviso');
      break;
    }
    case 'codigoNuevo':
      if (equipoActual) equipoActual.codigo = p.codigo;
      el.codigo.textContent = agruparCodigo(p.codigo);
      mostrarNota(
        el.notaAnfitrion,
        'Hubo varios intentos con códigos equivocados, así que el código cambió.',
        'aviso',
      );
      break;
    case 'servidor':
      estadoServidorActual = { estado: p.estado, detalle: p.detalle };
      if (equipoActual) mostrarEstadoServidor();
      break;
    case 'archivoRecibido':
      mostrarNota(
        el.notaAnfitrion,
        `${p.visor} te mandó «${p.nombre}». Quedó en Descargas › Brena Tolva.`,
      );
      el.mostrarRecibidos.hidden = false;
      break;
    case 'archivoLlevado':
      mostrarNota(el.notaAnfitrion, `${p.visor} se llevó una copia de «${p.nombre}».`);
      break;
    case 'bloqueo':
      if (equipoActual) mostrarElevar(p.motivo === 'administrador');
      break;
    default:
      break;
  }
}

async function alTurnoCerrado(texto) {
  try {
    mostrarEquipo(await invocar('equipo'));
  } catch {
    // The snapshot stays as it was.
  }
  conexiones.olvidarPropios();
  conexiones.mostrarConexiones();
  mostrarNota(el.errorConectar, String(texto ?? ''), 'normal');
}

// --- Connect form and session view ----------------------------------------------------------

darFormaDeCodigo(el.codigoRemoto);

el.direccion.addEventListener('input', () => {
  const v = el.direccion.value;
  if (!/^[\d\s]*$/.test(v)) return;
  const digitos = soloDigitos(v).slice(0, 9);
  el.direccion.value = digitos.match(/\d{1,3}/g)?.join(' ') ?? '';
});

function ocuparConectar(ocupado) {
  el.conectar.disabled = ocupado;
  el.conectar.textContent = ocupado ? 'Conectando…' : 'Conectar';
}

async function enviarFormulario() {
  const destino = el.direccion.value.trim();
  const codigo = soloDigitos(el.codigoRemoto.value);
  if (!destino) {
    mostrarNota(el.errorConectar, 'Escribe el ID o la dirección del otro equipo.', 'falla');
    return;
  }
  if (codigo.length !== 6) {
    mostrarNota(el.errorConectar, 'El código tiene 6 dígitos.', 'falla');
    return;
  }
  mostrarNota(el.errorConectar, '');
  ocuparConectar(true);
  try {
    const sesion = await pantalla.conectar(destino, codigo, cerrarSesion);
    anotarConexion(destino, { ultima: Date.now() });
    el.codigoRemoto.value = '';
    abrirSesion(sesion, buscarConexion(destino)?.nombre || sesion.nombre);
  } catch (e) {
    const mensaje = textoDeError(e);
    if (e?.turno) dialogos.abrirDialogoTurno(mensaje, enviarFormulario);
    else if (e?.cuenta) dialogos.abrirDialogoCuenta(mensaje, enviarFormulario);
    else mostrarNota(el.errorConectar, mensaje, 'falla');
  } finally {
    ocuparConectar(false);
  }
}

// An own device, from its card or from the password dialog: unattended, by its ID.
async function conectarPropio(equipo, clave = '', recordar = false) {
  mostrarNota(el.errorConectar, '');
  ocuparConectar(true);
  try {
    const sesion = await pantalla.conectar(equipo.id, clave, cerrarSesion, {
      desatendido: true,
      recordar,
    });
    dialogos.cerrarClave();
    anotarConexion(equipo.id, { ultima: Date.now() });
    abrirSesion(sesion, equipo.nombre);
  } catch (e) {
    const mensaje = textoDeError(e);
    const otraVez = () => conectarPropio(equipo, clave, recordar);
    if (e?.turno) dialogos.abrirDialogoTurno(mensaje, otraVez);
    else if (e?.cuenta) dialogos.abrirDialogoCuenta(mensaje, otraVez);
    else if (e?.clave) dialogos.abrirDialogoClave(equipo, clave ? mensaje : '');
    else if (!dialogos.fallaEnClave(mensaje)) mostrarNota(el.errorConectar, mensaje, 'falla');
  } finally {
    ocuparConectar(false);
    dialogos.claveTerminada();
  }
}

el.formConectar.addEventListener('submit', (ev) => {
  ev.preventDefault();
  enviarFormulario();
});

function abrirSesion(sesion, nombre) {
  el.nombreRemoto.textContent = sesion.porServidor ? `${nombre} · por internet` : nombre;
  soltarPermitido = !!sesion.archivos;
  panel.preparar(!!sesion.archivos, nombre);
  el.soltarA.textContent = nombre;
  el.botonArchivos.disabled = !sesion.archivos;
  el.botonArchivos.title = sesion.archivos
    ? ''
    : 'Ese equipo tiene una versión de Brena Tolva sin archivos.';
  el.ctrlAltSupr.hidden = !sesion.ctrlAltSupr;
  el.medidas.textContent = '';
  // A frame that came before the reply has been drawn already.
  el.espera.hidden = pantalla.hayImagen;
  el.avisoVideo.hidden = true;
  el.inicio.hidden = true;
  el.pie.hidden = true;
  el.sesion.hidden = false;
}

function cerrarSesion(texto) {
  soltarPermitido = false;
  el.bloqueoSesion.hidden = true;
  panel.cerrar();
  el.soltar.hidden = true;
  el.avisoVideo.hidden = true;
  el.sesion.hidden = true;
  el.inicio.hidden = false;
  el.pie.hidden = false;
  sinEsperar('desconectar');
  puente.ponerPantallaCompleta(false).catch(() => {});
  mostrarNota(el.errorConectar, texto, 'normal');
  conexiones.mostrarConexiones();
  conexiones.revisarEnLinea();
}

function mostrarBloqueo(motivo) {
  const textos = {
    administrador:
      'Esa ventana es de administrador y Windows no deja controlarla desde aquí. Pídele a la otra persona que haga el clic, o que toque «Abrir como administrador» en su Brena Tolva: la sesión se corta y te da un código nuevo.',
    protegida:
      'Windows le está mostrando un aviso de permisos o la pantalla de bloqueo, que no se ven desde aquí. Pídele a la otra persona que lo conteste.',
  };
  const texto = textos[motivo];
  el.bloqueoSesion.hidden = !texto;
  if (texto) el.bloqueoSesion.textContent = texto;
}

el.desconectar.addEventListener('click', () => {
  pantalla.desconectar().catch(() => {});
});

el.botonArchivos.addEventListener('click', () => panel.alternar());
el.cerrarArchivos.addEventListener('click', () => {
  panel.cerrar();
  el.pantalla.focus();
});

// The shell's own drag-and-drop notices: the page never sees the paths, it asks the app to
// send the latest drop.
puente.alSoltar((tipo) => {
  if (el.sesion.hidden || !soltarPermitido) return;
  if (tipo === 'entrar' || tipo === 'sobre') el.soltar.hidden = false;
  else if (tipo === 'salir') el.soltar.hidden = true;
  else if (tipo === 'soltar') {
    el.soltar.hidden = true;
    panel.mandarSoltados();
  }
});

el.pantallaCompleta.addEventListener('click', async () => {
  try {
    await puente.ponerPantallaCompleta(!(await puente.pantallaCompleta()));
  } catch {
    // Full screen is a comfort; the session goes on.
  }
  el.pantalla.focus();
});

el.ctrlAltSupr.addEventListener('click', async () => {
  try {
    await invocar('ctrl_alt_supr');
  } catch (e) {
    console.warn('no se pudo pedir Ctrl+Alt+Supr', e);
  }
  el.pantalla.focus();
});

// --- Buttons of the main view -----------------------------------------------------------------

el.compartir.addEventListener('change', () => {
  mostrarNota(el.notaAnfitrion, '');
  cambiarCompartir(el.compartir.checked);
});

el.otroCodigo.addEventListener('click', async () => {
  try {
    const codigo = await invocar('renovar_codigo');
    if (equipoActual.porServicio) {
      resumenActual = await invocar('servicio_estado');
      mostrarServicio();
    } else {
      equipoActual.codigo = codigo;
      el.codigo.textContent = agruparCodigo(codigo);
    }
  } catch {
    // Nothing changed; the old code stands.
  }
});

el.cortar.addEventListener('click', async () => {
  try {
    if (equipoActual.porServicio) {
      await invocar('renovar_codigo');
      resumenActual = await invocar('servicio_estado');
      mostrarServicio();
    } else {
      await invocar('compartir', { activo: false });
      await invocar('renovar_codigo');
      await cambiarCompartir(true);
    }
  } catch {
    return;
  }
  mostrarNota(
    el.notaAnfitrion,
    'Cortaste la sesión. El código cambió: con el anterior ya no se puede entrar.',
  );
});

el.botonElevar.addEventListener('click', async () => {
  el.botonElevar.disabled = true;
  mostrarNota(el.notaAnfitrion, 'Windows te va a pedir permiso para abrir Brena Tolva como administrador.');
  try {
    await invocar('abrir_como_administrador');
  } catch (e) {
    mostrarNota(el.notaAnfitrion, textoDeError(e), 'aviso');
  } finally {
    el.botonElevar.disabled = false;
  }
});

el.abrirAjustes.addEventListener('click', () => dialogos.abrirAjustes());

el.mostrarRecibidos.addEventListener('click', () => sinEsperar('mostrar_archivo', { ruta: null }));

el.botonCuenta.addEventListener('click', async () => {
  const e = equipoActual;
  if (e.empresa && e.tecnico) {
    conexiones.terminarTurno('Cerraste tu turno. Para volver, entra con tu correo y tu clave.');
  } else if (e.empresa) {
    dialogos.abrirDialogoTurno('', null);
  } else if (!e.cuenta) {
    dialogos.abrirDialogoCuenta(undefined, null);
  } else {
    const teniaDesatendido = e.desatendido;
    try {
      mostrarEquipo(await invocar('salir'));
    } catch {
      return;
    }
    conexiones.olvidarPropios();
    conexiones.mostrarConexiones();
    if (teniaDesatendido)
      mostrarNota(
        el.notaAnfitrion,
        'Saliste de tu cuenta, así que se apagó el acceso desatendido de este equipo.',
      );
  }
});

el.botonDesatendido.addEventListener('click', async () => {
  if (!equipoActual.desatendido) {
    dialogos.abrirDesatendido();
    return;
  }
  const deEmpresa = !!equipoActual.empresa;
  el.botonDesatendido.disabled = true;
  try {
    mostrarEquipo(await invocar('desactivar_desatendido'));
    mostrarNota(
      el.notaAnfitrion,
      deEmpresa
        ? 'Saliste de la empresa: ya no se puede entrar a este equipo sin código.'
        : 'Apagaste el acceso desatendido: ya no se puede entrar a este equipo sin código.',
    );
  } catch (err) {
    mostrarNota(el.notaAnfitrion, textoDeError(err), 'falla');
  } finally {
    el.botonDesatendido.disabled = false;
  }
});

for (const boton of el.permisos.querySelectorAll('[data-pedir]'))
  boton.addEventListener('click', () => sinEsperar('pedir_permiso', { cual: boton.dataset.pedir }));

// Help links and account pages, wherever they sit.
document.addEventListener('click', (ev) => {
  const enlace = ev.target instanceof Element ? ev.target.closest('[data-pagina]') : null;
  if (!enlace) return;
  ev.preventDefault();
  sinEsperar('abrir_pagina', { pagina: enlace.dataset.pagina });
});

// Every dialog closes from its "Cancelar" buttons.
for (const dialogo of document.querySelectorAll('dialog'))
  dialogo.addEventListener('click', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('[data-cerrar]')) dialogo.close();
  });

// --- Start ---------------------------------------------------------------------------------

puente.escuchar('anfitrion', alAnfitrion);
puente.escuchar('turno-cerrado', alTurnoCerrado);
setInterval(() => {
  if (!el.permisos.hidden) revisarPermisos();
}, 2000);

async function iniciar() {
  puente.version().then(
    (v) => {
      el.version.textContent = `v${v}`;
    },
    () => {},
  );
  let e;
  try {
    e = await invocar('equipo');
  } catch (err) {
    console.error('no se pudo leer el estado de este equipo', err);
    return;
  }
  document.body.classList.add(`so-${e.sistema}`);
  mostrarEquipo(e);
  conexiones.cargarPropios();
  if (e.sistema === 'windows') {
    await puente.escuchar('servicio', (r) => {
      resumenActual = r;
      mostrarServicio();
    });
    try {
      resumenActual = await invocar('servicio_estado');
    } catch {
      resumenActual = null;
    }
    mostrarServicio();
  }
  if ((e.desatendido || e.compartirAlAbrir) && (!e.compartiendo || e.porServicio))
    await cambiarCompartir(true);
  if (e.compartirAlAbrir && equipoActual.compartiendo)
    mostrarNota(
      el.notaAnfitrion,
      'Brena Tolva se abrió como administrador y sigue compartiendo, con un código nuevo.',
    );
  if (e.alIniciar) puente.minimizar().catch(() => {});
}

iniciar();
