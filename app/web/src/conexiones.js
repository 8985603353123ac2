// The connections below the connect form: own devices that the account server knows, the
// recent destinations this page keeps in its local storage, their online states, the search,
// the naming dialog, and the closing of a technician shift left idle.

import { puente } from './puente.js';
import { abrirDialogo, alCerrarDialogo, elemento, idioma, mostrarNota, textoDeError } from './comun.js';

const invocar = (comando, argumentos) => puente.invocar(comando, argumentos);

const CLAVE_CONEXIONES = 'tolva.conexiones';
const CLAVE_RECIENTES = 'tolva.recientes';
const MAXIMO_RECIENTES = 8;
// Times below this are order numbers left by the older list, not times.
const PRIMERA_FECHA = 1e12;
const PAUSA_PROPIOS_MS = 15000;
const TURNO_INACTIVO_MS = 30 * 60 * 1000;
const CADA_REVISION_TURNO_MS = 30000;
const CADA_CARGA_PROPIOS_MS = 5 * 60 * 1000;
const CADA_REVISION_EN_LINEA_MS = 20000;

// --- Destinations ----------------------------------------------------------------------------

export function esId(texto) {
  return /^\d{9}$/.test(String(texto).replace(/\s/g, ''));
}

export function claveDeConexion(texto) {
  const t = String(texto);
  return esId(t) ? t.replace(/\s/g, '') : t.trim().toLowerCase();
}

export function mostrarDestino(texto) {
  const t = String(texto);
  if (!esId(t)) return t.trim();
  const d = t.replace(/\s/g, '');
  return `${d.slice(0, 3)} ${d.slice(3, 6)} ${d.slice(6)}`;
}

// --- Local storage -----------------------------------------------------------------------------

function leerAlmacen(clave) {
  try {
    return localStorage.getItem(clave);
  } catch {
    return null;
  }
}

const esObjeto = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function leerConexiones() {
  try {
    const texto = leerAlmacen(CLAVE_CONEXIONES);
    if (texto !== null) {
      const o = JSON.parse(texto);
      if (!esObjeto(o)) return {};
      // A member that is not a connection is left out (and gone at the next write).
      return Object.fromEntries(
        Object.entries(o).filter(([, m]) => esObjeto(m) && typeof m.destino === 'string'),
      );
    }
    // The older list, newest first, until the first write moves it over.
    const lista = JSON.parse(leerAlmacen(CLAVE_RECIENTES) ?? '[]');
    if (!Array.isArray(lista)) return {};
    const conexiones = {};
    lista.forEach((destino, i) => {
      if (typeof destino !== 'string') return;
      const clave = claveDeConexion(destino);
      // Of one destination written twice, the newer place stands.
      if (!(clave in conexiones)) conexiones[clave] = { destino, ultima: lista.length - i };
    });
    return conexiones;
  } catch {
    return {};
  }
}

export function guardarConexiones(conexiones) {
  try {
    localStorage.setItem(CLAVE_CONEXIONES, JSON.stringify(conexiones));
  } catch {
    // Storage full or switched off: the lists go on from what the page reads.
  }
}

export function anotarConexion(destino, campos) {
  const conexiones = leerConexiones();
  const clave = claveDeConexion(destino);
  const miembro = { ...conexiones[clave], destino: mostrarDestino(destino), ...campos };
  if (!miembro.nombre) delete miembro.nombre;
  conexiones[clave] = miembro;
  guardarConexiones(conexiones);
}

export function olvidarConexion(destino) {
  const conexiones = leerConexiones();
  delete conexiones[claveDeConexion(destino)];
  guardarConexiones(conexiones);
}

export function buscarConexion(destino) {
  return leerConexiones()[claveDeConexion(destino)] ?? null;
}

export function listarRecientes(fuera = []) {
  const sin = new Set(fuera.map(claveDeConexion));
  return Object.entries(leerConexiones())
    .filter(([clave]) => !sin.has(clave))
    .map(([, m]) => m)
    .sort((a, b) => (Number(b.ultima) || 0) - (Number(a.ultima) || 0))
    .slice(0, MAXIMO_RECIENTES);
}

// --- Texts -----------------------------------------------------------------------------------

export function textoUltima(ultima, ahora = Date.now()) {
  const s = (ahora - ultima) / 1000;
  // Math.round takes halves upwards.
  if (s < 60) return 'Última conexión: recién';
  if (s < 3600) return `Última conexión: hace ${Math.round(s / 60)} min`;
  if (s < 86400) return `Última conexión: hace ${Math.round(s / 3600)} h`;
  if (s < 172800) return 'Última conexión: ayer';
  if (s < 604800) return `Última conexión: hace ${Math.round(s / 86400)} días`;
  const fecha = new Date(ultima).toLocaleDateString(idioma, { day: 'numeric', month: 'short' });
  return `Última conexión: ${fecha}`;
}

// Lower case without white space, so "123 456" finds "123456" and the reverse.
const normal = (t) => String(t ?? '').toLowerCase().replace(/\s/g, '');

// pagina: equipo() (the last snapshot), mostrarEquipo, sesionVisible(), conectarPropio,
// abrirDialogoTurno.
export function crearConexiones(pagina) {
  const ids = [
    'conexiones', 'barra-conexiones', 'buscar', 'propios', 'titulo-propios', 'ayuda-propios',
    'lista-propios', 'recientes', 'titulo-recientes', 'lista-recientes', 'sin-conexiones',
    'dialogo-nombre', 'form-nombre', 'titulo-nombre', 'ayuda-nombre', 'nombre-conexion',
    'nota-nombre', 'guardar-nombre', 'direccion', 'codigo-remoto', 'error-conectar',
  ];
  const el = Object.fromEntries(
    ids.map((id) => [id.replace(/-(\w)/g, (_, c) => c.toUpperCase()), elemento(id)]),
  );

  let equiposPropios = [];
  let idsEnLinea = new Set();
  let estadosConocidos = false;
  let ultimaCargaPropios = -Infinity;
  let ultimaActividad = Date.now();
  let conexionANombrar = null;

  const hayQuienEntre = () => {
    const e = pagina.equipo();
    return !!(e?.cuenta || e?.tecnico);
  };

  async function cargarPropios() {
    ultimaCargaPropios = Date.now();
    let lista = [];
    if (hayQuienEntre()) {
      try {
        const r = await invocar('equipos_propios');
        lista = Array.isArray(r) ? r : [];
      } catch {
        lista = [];
      }
    }
    equiposPropios = lista;
    mostrarConexiones();
    revisarEnLinea();
  }

  function refrescarPropios() {
    if (!hayQuienEntre() || pagina.sesionVisible()) return;
    if (Date.now() - ultimaCargaPropios < PAUSA_PROPIOS_MS) return;
    cargarPropios();
  }

  async function revisarEnLinea() {
    const ids = [
      ...equiposPropios.map((p) => p.id),
      ...listarRecientes()
        .map((r) => r.destino)
        .filter(esId),
    ];
    if (ids.length === 0 || !pagina.equipo()?.servidor || pagina.sesionVisible()) return;
    let r;
    try {
      r = await invocar('en_linea', { ids });
    } catch {
      r = [];
    }
    idsEnLinea = new Set((Array.isArray(r) ? r : []).map(claveDeConexion));
    estadosConocidos = true;
    mostrarConexiones();
  }

  function estadoDeTarjeta(destino) {
    if (!esId(destino)) return 'local';
    if (!estadosConocidos) return 'sin-saber';
    return idsEnLinea.has(claveDeConexion(destino)) ? 'en-linea' : 'fuera';
  }

  const ETIQUETAS = { local: 'En tu red', 'en-linea': 'En línea', fuera: 'Desconectado' };

  function boton(texto, clase, accion) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = clase;
    b.textContent = texto;
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      accion();
    });
    return b;
  }

  // One card. t: {destino, nombre, linea, ultima, nombrar (or null), acciones}.
  function tarjetaEquipo(t) {
    const tarjeta = document.createElement('article');
    tarjeta.className = 'tarjeta-equipo';
    const estado = estadoDeTarjeta(t.destino);
    tarjeta.dataset.estado = estado;

    const arriba = document.createElement('div');
    arriba.className = 'tarjeta-arriba';
    const etiqueta = document.createElement('span');
    etiqueta.className = 'estado-equipo';
    if (ETIQUETAS[estado]) {
      const punto = document.createElement('span');
      punto.className = 'punto';
      etiqueta.append(punto, ETIQUETAS[estado]);
    }
    arriba.append(etiqueta);
    if (t.nombrar) {
      const lapiz = boton('✎', 'lapiz', t.nombrar);
      lapiz.title = 'Ponerle nombre';
      lapiz.setAttribute('aria-label', `Ponerle nombre a ${t.nombre}`);
      arriba.append(lapiz);
    }

    const nombre = document.createElement('div');
    nombre.className = 'nombre-tarjeta';
    nombre.textContent = t.nombre;
    const linea = document.createElement('div');
    linea.className = 'destino-tarjeta mono';
    linea.textContent = t.linea;
    tarjeta.append(arriba, nombre, linea);

    if (Number(t.ultima) >= PRIMERA_FECHA) {
      const ultima = document.createElement('div');
      ultima.className = 'ultima tenue';
      ultima.textContent = textoUltima(Number(t.ultima));
      tarjeta.append(ultima);
    }

    const acciones = document.createElement('div');
    acciones.className = 'acciones-tarjeta';
    acciones.append(...t.acciones);
    tarjeta.append(acciones);
    return tarjeta;
  }

  function tarjetaPropia(p, deEmpresa) {
    return tarjetaEquipo({
      destino: p.id,
      nombre: p.nombre,
      linea: p.grupo ? `${p.id} · ${p.grupo}` : p.id,
      ultima: buscarConexion(p.id)?.ultima,
      nombrar: deEmpresa
        ? null
        : () => abrirDialogoNombre({ propio: p, destino: p.id, nombre: p.nombre }),
      acciones: [boton('Conectar', 'boton boton-chico boton-principal', () => pagina.conectarPropio(p))],
    });
  }

  function tarjetaReciente(r) {
    const nombre = r.nombre || (esId(r.destino) ? 'Equipo por ID' : 'Equipo en tu red');
    return tarjetaEquipo({
      destino: r.destino,
      nombre,
      linea: mostrarDestino(r.destino),
      ultima: r.ultima,
      nombrar: () => abrirDialogoNombre({ destino: r.destino, nombre: r.nombre ?? '' }),
      acciones: [
        boton('Conectar', 'boton boton-chico boton-principal', () => {
          el.direccion.value = mostrarDestino(r.destino);
          el.codigoRemoto.value = '';
          mostrarNota(el.errorConectar, 'Escribe el código que te dicten desde ese equipo.', 'normal');
          el.codigoRemoto.focus();
        }),
        boton('Quitar', 'boton boton-chico', () => {
          olvidarConexion(r.destino);
          mostrarConexiones();
        }),
      ],
    });
  }

  function aviso(texto) {
    const p = document.createElement('p');
    p.className = 'tenue vacio';
    p.textContent = texto;
    return p;
  }

  function mostrarConexiones() {
    const empresa = pagina.equipo()?.empresa ?? null;
    const pedir = !!empresa && !pagina.equipo()?.tecnico;
    const recientes = listarRecientes(equiposPropios.map((p) => p.id));
    const total = equiposPropios.length + recientes.length;

    el.barraConexiones.hidden = total < 4;
    if (el.barraConexiones.hidden) el.buscar.value = '';
    const buscado = normal(el.buscar.value);
    const coincide = (...campos) => buscado === '' || campos.some((c) => normal(c).includes(buscado));
    const propiosVistos = equiposPropios.filter((p) => coincide(p.nombre, p.id, p.grupo));
    const recientesVistos = recientes.filter((r) => coincide(r.nombre, r.destino));

    el.propios.hidden = !(pedir || equiposPropios.length > 0);
    el.recientes.hidden = recientes.length === 0;
    el.sinConexiones.hidden = pedir || total > 0;

    const cuenta = (vistos, todos) =>
      vistos === todos ? ` · ${todos}` : ` · ${vistos} de ${todos}`;
    el.tituloPropios.textContent =
      (empresa ? `Equipos de ${empresa.nombre}` : 'Tus equipos sin código') +
      (pedir ? '' : cuenta(propiosVistos.length, equiposPropios.length));
    el.tituloPropios.title = empresa
      ? 'Los de tus grupos: entras sin que haya nadie y sin clave, con tu turno de técnico.'
      : 'Entras sin que haya nadie, con tu cuenta y la clave de cada uno.';
    el.ayudaPropios.dataset.pagina = empresa ? 'ayuda/desatendido#tecnicos' : 'ayuda/desatendido#tus-equipos';
    el.tituloRecientes.textContent = `Recientes${cuenta(recientesVistos.length, recientes.length)}`;

    if (pedir) {
      const caja = document.createElement('div');
      caja.className = 'pedir-turno';
      const p = document.createElement('p');
      p.textContent = `Entra como técnico para ver los equipos de ${empresa.nombre} y entrar a ellos sin clave.`;
      caja.append(p, boton('Entrar como técnico', 'boton boton-chico', () => pagina.abrirDialogoTurno('', null)));
      el.listaPropios.replaceChildren(caja);
    } else if (propiosVistos.length === 0) {
      el.listaPropios.replaceChildren(aviso('Ninguno coincide con la búsqueda.'));
    } else {
      el.listaPropios.replaceChildren(...propiosVistos.map((p) => tarjetaPropia(p, !!empresa)));
    }
    el.listaRecientes.replaceChildren(
      ...(recientesVistos.length
        ? recientesVistos.map(tarjetaReciente)
        : [aviso('Ninguno coincide con la búsqueda.')]),
    );
  }

  el.buscar.addEventListener('input', mostrarConexiones);

  // --- Naming dialog ---------------------------------------------------------------------

  const cerrarNombre = alCerrarDialogo(el.dialogoNombre, () => {});

  function abrirDialogoNombre(entrada) {
    conexionANombrar = entrada;
    el.tituloNombre.textContent = entrada.nombre ? `Cambiar «${entrada.nombre}»` : 'Ponle un nombre';
    const destino = mostrarDestino(entrada.destino);
    el.ayudaNombre.textContent = entrada.propio
      ? `Para reconocer ${destino}. Queda en tu cuenta: lo vas a ver así desde todos tus equipos.`
      : `Para reconocer ${destino}. Queda guardado en este equipo.`;
    el.nombreConexion.value = entrada.nombre ?? '';
    mostrarNota(el.notaNombre, '');
    abrirDialogo(el.dialogoNombre);
    el.nombreConexion.select();
  }

  el.formNombre.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const entrada = conexionANombrar;
    if (!entrada) return;
    const nombre = el.nombreConexion.value.trim();
    if (!entrada.propio) {
      anotarConexion(entrada.destino, { nombre: nombre || undefined });
      cerrarNombre();
      mostrarConexiones();
      return;
    }
    el.guardarNombre.disabled = true;
    try {
      const nuevo = await invocar('renombrar_propio', { id: entrada.propio.id, nombre });
      entrada.propio.nombre = typeof nuevo === 'string' ? nuevo : nombre;
      cerrarNombre();
      mostrarConexiones();
    } catch (e) {
      mostrarNota(el.notaNombre, textoDeError(e), 'falla');
    } finally {
      el.guardarNombre.disabled = false;
    }
  });

  // --- Idle technician shift -------------------------------------------------------------

  async function terminarTurno(texto) {
    let e;
    try {
      e = await invocar('cerrar_turno');
    } catch (err) {
      console.warn('no se pudo cerrar el turno', err);
      return;
    }
    pagina.mostrarEquipo(e);
    equiposPropios = [];
    mostrarConexiones();
    mostrarNota(el.errorConectar, texto, 'normal');
  }

  const marcarActividad = () => {
    ultimaActividad = Date.now();
  };
  for (const tipo of ['pointerdown', 'pointermove', 'keydown', 'wheel'])
    window.addEventListener(tipo, marcarActividad, { capture: true, passive: true });

  function revisarTurno() {
    // A running session counts as use.
    if (pagina.sesionVisible()) marcarActividad();
    if (pagina.equipo()?.tecnico && Date.now() - ultimaActividad > TURNO_INACTIVO_MS)
      terminarTurno(
        'Se cerró tu turno por 30 minutos sin usar Brena Tolva. Para volver, entra con tu correo y tu clave.',
      );
  }

  setInterval(revisarTurno, CADA_REVISION_TURNO_MS);
  setInterval(refrescarPropios, CADA_CARGA_PROPIOS_MS);
  setInterval(revisarEnLinea, CADA_REVISION_EN_LINEA_MS);
  window.addEventListener('focus', refrescarPropios);

  return {
    cargarPropios,
    mostrarConexiones,
    revisarEnLinea,
    terminarTurno,
    marcarActividad,
    olvidarPropios() {
      equiposPropios = [];
    },
  };
}
