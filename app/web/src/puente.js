// The page's only way to the app. Two back-ends serve the same operations; nothing else in
// the page knows which one runs.
//
// WebKit back-end: the shell (WebKitGTK 4.1) provides it. The shell must:
// - Register the script-message handler "tolva" with reply in the default script world
//   (webkit_user_content_manager_register_script_message_handler_with_reply), before the page
//   loads. Every message is one object whose "orden" says what it asks:
//     {orden: "invocar", comando, argumentos}  run the app command; `argumentos` is its JSON
//                                               object, where each channel the page made
//                                               stands as {"$canal": n}
//     {orden: "version"}                        the app's version text
//     {orden: "minimizar"}                      minimise the window
//     {orden: "pantallaCompleta"}               whether the window is in full screen (bool)
//     {orden: "ponerPantallaCompleta", activa}  full screen on or off
//     {orden: "arrastrar"}                      start moving the window with the pressed
//                                               pointer (a drag region was pressed)
//   and answer each exactly once with webkit_script_message_reply_return_value: {"ok": value}
//   on success (null when there is nothing to say), {"error": value} on failure (`conectar`'s
//   error object, for the others a text). return_error_message is only for a message the
//   shell cannot read; the page sees it as an error text.
// - Deliver to the page, on the main thread, by calling these functions in the default world
//   (webkit_web_view_call_async_javascript_function or evaluate_javascript):
//     window.__tolva.evento(nombre, carga)   one app event: "anfitrion", "servicio",
//                                            "turno-cerrado"; carga is its JSON payload
//     window.__tolva.canal(n, valor)         one text or JSON message on channel n
//     window.__tolva.bytes(n, base64)        one binary message on channel n, as base64 text
//     window.__tolva.soltar(tipo, rutas)     files dragged over the webview: "entrar",
//                                            "sobre", "soltar" with the list of paths, "salir"
//   Messages of one channel in the order the app sent them; events at any time (the page
//   drops those it does not listen to). A channel's number stays valid until the page
//   closes it; messages for a closed or unknown channel are dropped.
// - Serve the built files from its own URI scheme, registered as secure (WebCodecs needs a
//   secure context) and CORS-enabled (the script and style sheet load with crossorigin),
//   with their content types, and index.html with the content security policy. The page
//   needs no connect-src: it opens no connection. Focus and blur come from the page's own
//   window events.
//
// Fake back-end: for tests, when no shell handler exists and a test put its control object
// at window.__tolvaPrueba before the page loaded. The fake keeps the page's half (channels,
// listeners, window state) and asks control.responder(comando, argumentos) for every reply.

class Canal {
  constructor(n, cerrar) {
    this.n = n;
    this.cerrar = cerrar;
  }
}

// The page's side of channels and event listeners, the same for both back-ends.
function crearRegistro() {
  const canales = new Map();
  const oyentes = new Map();
  let siguiente = 1;
  return {
    crearCanal(manejador) {
      const n = siguiente++;
      canales.set(n, manejador);
      return new Canal(n, () => canales.delete(n));
    },
    entregar(n, valor) {
      const manejador = canales.get(n);
      if (manejador) avisar(manejador, valor);
    },
    escuchar(nombre, manejador) {
      if (!oyentes.has(nombre)) oyentes.set(nombre, new Set());
      oyentes.get(nombre).add(manejador);
      return () => oyentes.get(nombre).delete(manejador);
    },
    emitir(nombre, carga) {
      for (const f of [...(oyentes.get(nombre) ?? [])]) avisar(f, carga);
    },
  };
}

// A handler that fails does not stop the others nor reach the shell.
function avisar(f, valor) {
  try {
    f(valor);
  } catch (e) {
    console.error(e);
  }
}

// Channels travel as their number.
function sinCanales(argumentos) {
  const salida = {};
  for (const [clave, valor] of Object.entries(argumentos ?? {}))
    salida[clave] = valor instanceof Canal ? { $canal: valor.n } : valor;
  return salida;
}

function deBase64(texto) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(texto).buffer;
  const binario = atob(texto);
  const bytes = new Uint8Array(binario.length);
  for (let i = 0; i < binario.length; i++) bytes[i] = binario.charCodeAt(i);
  return bytes.buffer;
}

function puenteWebKit(manejador) {
  const registro = crearRegistro();
  let alSoltar = null;
  const pedir = async (mensaje) => {
    const r = await manejador.postMessage(mensaje);
    if (r && typeof r === 'object') {
      if ('error' in r) throw r.error;
      if ('ok' in r) return r.ok;
    }
    throw new Error('respuesta del programa sin forma conocida');
  };
  Object.defineProperty(window, '__tolva', {
    value: Object.freeze({
      evento: (nombre, carga) => registro.emitir(nombre, carga),
      canal: (n, valor) => registro.entregar(n, valor),
      bytes: (n, base64) => registro.entregar(n, deBase64(base64)),
      soltar: (tipo, rutas) => alSoltar && avisar((r) => alSoltar(tipo, r), rutas ?? []),
    }),
  });
  return {
    invocar: (comando, argumentos) =>
      pedir({ orden: 'invocar', comando, argumentos: sinCanales(argumentos) }),
    crearCanal: registro.crearCanal,
    escuchar: async (nombre, f) => registro.escuchar(nombre, f),
    version: () => pedir({ orden: 'version' }),
    minimizar: () => pedir({ orden: 'minimizar' }),
    pantallaCompleta: () => pedir({ orden: 'pantallaCompleta' }),
    ponerPantallaCompleta: (activa) => pedir({ orden: 'ponerPantallaCompleta', activa }),
    arrastrar: () => pedir({ orden: 'arrastrar' }),
    alSoltar: (f) => {
      alSoltar = f;
    },
  };
}

function puenteFalso(control) {
  const registro = crearRegistro();
  const ventana = { pantallaCompleta: false, minimizada: false, arrastres: 0 };
  let alSoltar = null;
  Object.assign(control, {
    ventana,
    emitir: (nombre, carga) => registro.emitir(nombre, carga),
    enviar: (n, valor) => registro.entregar(n, valor),
    soltar: (tipo, rutas) => alSoltar?.(tipo, rutas ?? []),
  });
  const responder = (comando, argumentos) =>
    Promise.resolve().then(() => control.responder(comando, argumentos));
  return {
    invocar: (comando, argumentos) => responder(comando, sinCanales(argumentos)),
    crearCanal: registro.crearCanal,
    escuchar: async (nombre, f) => registro.escuchar(nombre, f),
    version: async () => control.version ?? '0.0.0',
    minimizar: async () => {
      ventana.minimizada = true;
    },
    pantallaCompleta: async () => ventana.pantallaCompleta,
    ponerPantallaCompleta: async (activa) => {
      ventana.pantallaCompleta = activa;
    },
    arrastrar: async () => {
      ventana.arrastres++;
    },
    alSoltar: (f) => {
      alSoltar = f;
    },
  };
}

function elegir() {
  const manejador = window.webkit?.messageHandlers?.tolva;
  if (manejador) return puenteWebKit(manejador);
  if (window.__tolvaPrueba) return puenteFalso(window.__tolvaPrueba);
  throw new Error('no hay puente con la app: esta página solo funciona dentro de Brena Tolva');
}

export const puente = elegir();

// Pressing a drag region (an element marked data-arrastre, outside any control) moves the
// window.
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  if (e.target.closest('button, input, a, select, textarea, [data-pagina]')) return;
  if (e.target.closest('[data-arrastre]')) puente.arrastrar().catch(() => {});
});
