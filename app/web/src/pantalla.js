// The remote screen: one session at a time, its three channels, frame decoding and drawing,
// statistics, and the capture of pointer, buttons, wheel and keys.

import { puente } from './puente.js';
import { textoDeError } from './comun.js';

// Codecs value of every conectar: bit 1 JPEG, bit 2 H.264. Asked once, when the page loads.
export const codecsDisponibles = (async () => {
  if (typeof VideoDecoder === 'undefined') return 1;
  try {
    const r = await VideoDecoder.isConfigSupported({
      codec: 'avc1.42E028',
      codedWidth: 1600,
      codedHeight: 1040,
    });
    return r.supported ? 3 : 1;
  } catch {
    return 1;
  }
})();

// Frame kinds: the first byte of every cuadros message.
const JPEG = 0;
const DELTA = 1;
const CLAVE = 2;
const DIRECTA = 3;

const MICROSEGUNDOS_POR_CUADRO = 33333;
const PAUSA_PEDIDO_CLAVE_MS = 500;
// Decoder failures in one session after which the session goes on as JPEG only.
const FALLOS_HASTA_JPEG = 3;
export const AVISO_SOLO_JPEG =
  'Este equipo no pudo mostrar el video H.264, así que la sesión se volvió a abrir con imágenes JPEG.';

// Held modifier keys and the event flag that says each is still down.
const BANDERA = {
  ShiftLeft: 'shiftKey',
  ShiftRight: 'shiftKey',
  ControlLeft: 'ctrlKey',
  ControlRight: 'ctrlKey',
  AltLeft: 'altKey',
  AltRight: 'altKey',
  MetaLeft: 'metaKey',
  MetaRight: 'metaKey',
};
// Pixels per wheel delta unit, by deltaMode (pixels, lines, pages).
const FACTOR_RUEDA = [1, 40, 400];
const PASO_RUEDA = 40;

// The bytes of a cuadros message, whichever form the shell hands it in.
export function bytesDeCuadro(m) {
  if (m instanceof ArrayBuffer) return new Uint8Array(m);
  if (ArrayBuffer.isView(m))
    return new Uint8Array(m.buffer.slice(m.byteOffset, m.byteOffset + m.byteLength));
  if (Array.isArray(m)) return Uint8Array.from(m);
  throw new Error(`cuadro en un formato desconocido: ${typeof m}`);
}

// "avc1.PPCCLL" from the first sequence parameter set of an Annex B unit, or null.
export function codecDeSps(u) {
  for (let t = 0; t + 6 < u.length; t++) {
    if (u[t] === 0 && u[t + 1] === 0 && u[t + 2] === 1 && (u[t + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(u[t + 4])}${hex(u[t + 5])}${hex(u[t + 6])}`;
    }
  }
  return null;
}

function enviarEntrada(evento) {
  puente.invocar('entrada', { evento }).catch(() => {});
}

export class PantallaRemota {
  constructor(lienzo, alPrimerCuadro, alMedir, alArchivos, alBloqueo, alSoloJpeg) {
    this.lienzo = lienzo;
    this.alPrimerCuadro = alPrimerCuadro;
    this.alMedir = alMedir;
    this.alArchivos = alArchivos;
    this.alBloqueo = alBloqueo;
    this.alSoloJpeg = alSoloJpeg;
    this.pincel = lienzo.getContext('2d', { alpha: false });
    this.activa = false;
    this.alTerminar = null;
    this.escuchas = [];
    this.medidor = null;
    this.dibujando = false;
    this.pendiente = null;
    this.hayImagen = false;
    this.codec = 'jpeg';
    this.porServidor = false;
    this.directa = false;
    this.decodificador = null;
    this.esperandoClave = true;
    this.marcaDeTiempo = 0;
    // No request has been made yet, so the first one always goes out.
    this.ultimaClavePedida = -Infinity;
    this.cuadros = 0;
    this.bytes = 0;
    // Input capture.
    this.raton = null;
    this.ratonEnviado = '';
    this.rueda = { x: 0, y: 0 };
    this.teclas = new Set();
    this.botones = new Set();
    this.alRitmoDeLaPantalla = this.ritmo.bind(this);
    // Each session has its own number; messages of an earlier session's channels are dropped.
    this.sesion = 0;
    this.canales = [];
    this.conectando = false;
    this.finTemprano = null;
    this.fallosVideo = 0;
    this.soloJpeg = false;
    this.pedidoDeCuadro = null;
    this.ultimaConexion = null;
  }

  async conectar(destino, codigo, alTerminar, { desatendido = false, recordar = false } = {}) {
    const sesion = ++this.sesion;
    this.activa = true;
    this.hayImagen = false;
    this.esperandoClave = true;
    this.marcaDeTiempo = 0;
    this.directa = false;
    this.pendiente = null;
    this.fallosVideo = 0;
    this.finTemprano = null;
    this.conectando = true;
    this.alTerminar = alTerminar;
    this.ultimaConexion = { destino, codigo, opciones: { desatendido, recordar } };
    this.alBloqueo('ninguno');
    const codecs = this.soloJpeg ? 1 : await codecsDisponibles;
    const deEstaSesion = (f) => (m) => {
      if (sesion === this.sesion) f(m);
    };
    const cuadros = puente.crearCanal(deEstaSesion((m) => this.recibir(m)));
    const fin = puente.crearCanal(deEstaSesion((t) => this.terminar(t)));
    const eventos = puente.crearCanal(
      deEstaSesion((ev) => {
        if (ev?.tipo === 'bloqueo') this.alBloqueo(ev.motivo);
        else this.alArchivos(ev);
      }),
    );
    this.canales = [cuadros, fin, eventos];
    let abierta;
    try {
      abierta = await puente.invocar('conectar', {
        destino,
        codigo,
        codecs,
        cuadros,
        fin,
        eventos,
        desatendido,
        recordar,
      });
    } catch (e) {
      if (sesion === this.sesion) {
        this.conectando = false;
        this.finTemprano = null;
        this.cerrar();
      }
      throw e;
    }
    if (sesion !== this.sesion) return abierta;
    this.conectando = false;
    this.codec = abierta?.codec;
    this.porServidor = !!abierta?.porServidor;
    if (this.finTemprano !== null) {
      // The end overtook the reply: the caller opens the session view first, then it ends.
      const texto = this.finTemprano;
      this.finTemprano = null;
      setTimeout(() => this.avisarFin(texto), 0);
    } else {
      this.empezar();
    }
    return abierta;
  }

  // "Desconectar": everything held goes up before the session closes.
  async desconectar() {
    this.soltarTodo();
    try {
      await puente.invocar('desconectar');
    } finally {
      this.terminar('Cerraste la sesión.');
    }
  }

  terminar(texto) {
    if (!this.activa) return;
    this.cerrar();
    if (this.conectando) this.finTemprano = texto;
    else this.avisarFin(texto);
  }

  avisarFin(texto) {
    const f = this.alTerminar;
    this.alTerminar = null;
    f?.(texto);
  }

  // Stops the session's work without telling anyone.
  cerrar() {
    this.activa = false;
    for (const [destino, nombre, f, opciones] of this.escuchas)
      destino.removeEventListener(nombre, f, opciones);
    this.escuchas = [];
    clearInterval(this.medidor);
    this.medidor = null;
    this.teclas.clear();
    this.botones.clear();
    if (this.decodificador && this.decodificador.state !== 'closed') this.decodificador.close();
    this.decodificador = null;
    this.pendiente = null;
    for (const c of this.canales) c.cerrar();
    this.canales = [];
  }

  recibir(m) {
    if (!this.activa) return;
    let b;
    try {
      b = bytesDeCuadro(m);
    } catch (e) {
      console.warn(e.message);
      return;
    }
    if (b.length === 0) return;
    const clase = b[0];
    if (clase === DIRECTA) {
      this.directa = true;
      return;
    }
    const datos = b.subarray(1);
    this.cuadros += 1;
    this.bytes += datos.length;
    if (clase === JPEG) {
      if (this.dibujando) this.pendiente = datos;
      else this.dibujar(datos);
    } else if (clase === DELTA || clase === CLAVE) {
      this.recibirVideo(datos, clase === CLAVE);
    }
  }

  recibirVideo(datos, esClave) {
    if (!this.decodificador || this.decodificador.state === 'closed') this.crearDecodificador();
    if (this.esperandoClave && !esClave) {
      this.pedirClave();
      return;
    }
    const dec = this.decodificador;
    try {
      if (esClave) {
        const codec = codecDeSps(datos);
        if (!codec) return;
        dec.configure({ codec, optimizeForLatency: true });
        this.esperandoClave = false;
      }
      this.marcaDeTiempo += MICROSEGUNDOS_POR_CUADRO;
      dec.decode(
        new EncodedVideoChunk({
          type: esClave ? 'key' : 'delta',
          timestamp: this.marcaDeTiempo,
          data: datos,
        }),
      );
    } catch (e) {
      this.videoPerdido(dec, e);
    }
  }

  crearDecodificador() {
    const dec = new VideoDecoder({
      output: (cuadro) => this.mostrar(cuadro),
      error: (e) => this.videoPerdido(dec, e),
    });
    this.decodificador = dec;
    this.esperandoClave = true;
  }

  videoPerdido(dec, e) {
    if (dec !== this.decodificador || !this.activa) return;
    console.warn('el video se perdió', e);
    if (dec.state !== 'closed') dec.close();
    this.esperandoClave = true;
    this.fallosVideo += 1;
    if (this.fallosVideo >= FALLOS_HASTA_JPEG && !this.soloJpeg) this.pasarAJpeg();
    else this.pedirClave();
  }

  // A decoder that keeps failing (one that claims H.264 and cannot decode it) would leave the
  // screen black for ever: the session is opened again asking for JPEG only, and the page
  // sticks to JPEG from then on.
  async pasarAJpeg() {
    this.soloJpeg = true;
    const alTerminar = this.alTerminar;
    const { destino, codigo, opciones } = this.ultimaConexion;
    this.alTerminar = null;
    this.cerrar();
    this.alSoloJpeg(AVISO_SOLO_JPEG);
    try {
      await puente.invocar('desconectar');
    } catch {
      // The new conectar closes the old session anyway.
    }
    try {
      await this.conectar(destino, codigo, alTerminar, opciones);
    } catch (e) {
      alTerminar?.(textoDeError(e));
    }
  }

  pedirClave() {
    const ahora = performance.now();
    if (ahora - this.ultimaClavePedida < PAUSA_PEDIDO_CLAVE_MS) return;
    this.ultimaClavePedida = ahora;
    puente.invocar('pedir_clave').catch(() => {});
  }

  mostrar(cuadro) {
    try {
      if (!this.activa) return;
      this.ajustarLienzo(cuadro.displayWidth, cuadro.displayHeight);
      this.pincel.drawImage(cuadro, 0, 0);
      this.primeraImagen();
    } finally {
      cuadro.close();
    }
  }

  // One JPEG decode at a time; while it runs only the newest arrival waits.
  async dibujar(jpeg) {
    this.dibujando = true;
    let datos = jpeg;
    let sesion = this.sesion;
    while (datos) {
      try {
        const imagen = await createImageBitmap(new Blob([datos], { type: 'image/jpeg' }));
        if (sesion === this.sesion && this.activa) {
          this.ajustarLienzo(imagen.width, imagen.height);
          this.pincel.drawImage(imagen, 0, 0);
          this.primeraImagen();
        }
        imagen.close();
      } catch (e) {
        // A newer image that waits is still drawn.
        console.warn('cuadro que no se pudo dibujar', e);
      }
      // Whatever waits is the running session's: an ended session leaves nothing waiting.
      datos = this.pendiente;
      this.pendiente = null;
      sesion = this.sesion;
    }
    this.dibujando = false;
  }

  ajustarLienzo(ancho, alto) {
    if (this.lienzo.width !== ancho || this.lienzo.height !== alto) {
      this.lienzo.width = ancho;
      this.lienzo.height = alto;
    }
  }

  primeraImagen() {
    if (this.hayImagen) return;
    this.hayImagen = true;
    this.alPrimerCuadro();
  }

  empezar() {
    const l = this.lienzo;
    this.escuchar(l, 'mousemove', (e) => {
      this.raton = this.posicion(e);
    });
    this.escuchar(l, 'mousedown', (e) => {
      e.preventDefault();
      l.focus();
      this.raton = this.posicion(e);
      this.moverRaton();
      this.botones.add(e.button);
      enviarEntrada({ tipo: 'boton', boton: e.button, presionado: true });
    });
    this.escuchar(window, 'mouseup', (e) => {
      if (!this.botones.has(e.button)) return;
      this.botones.delete(e.button);
      this.moverRaton();
      enviarEntrada({ tipo: 'boton', boton: e.button, presionado: false });
    });
    this.escuchar(l, 'contextmenu', (e) => e.preventDefault());
    this.escuchar(
      l,
      'wheel',
      (e) => {
        e.preventDefault();
        const factor = FACTOR_RUEDA[e.deltaMode] ?? 1;
        this.rueda.x += e.deltaX * factor;
        this.rueda.y += e.deltaY * factor;
      },
      { passive: false },
    );
    this.escuchar(window, 'keydown', (e) => this.tecla(e, true));
    this.escuchar(window, 'keyup', (e) => this.tecla(e, false));
    this.escuchar(window, 'blur', () => this.soltarTodo());
    this.medidor = setInterval(() => this.medir(), 1000);
    l.focus();
    if (this.pedidoDeCuadro !== null) cancelAnimationFrame(this.pedidoDeCuadro);
    this.pedidoDeCuadro = requestAnimationFrame(this.alRitmoDeLaPantalla);
  }

  medir() {
    const partes = [this.codec === 'h264' ? 'H.264' : 'JPEG'];
    if (this.hayImagen) partes.push(`${this.lienzo.width}×${this.lienzo.height}`);
    partes.push(
      this.cuadros !== 0
        ? `${this.cuadros} cps · ${((this.bytes * 8) / 1e6).toFixed(1)} Mbit/s`
        : 'pantalla quieta',
    );
    if (this.directa) partes.push('directa');
    else if (this.porServidor) partes.push('por el servidor');
    this.alMedir(partes.join(' · '));
    this.cuadros = 0;
    this.bytes = 0;
  }

  escuchar(destino, nombre, f, opciones) {
    destino.addEventListener(nombre, f, opciones);
    this.escuchas.push([destino, nombre, f, opciones]);
  }

  ritmo() {
    this.pedidoDeCuadro = null;
    if (!this.activa) return;
    this.moverRaton();
    const dx = Math.trunc(this.rueda.x / PASO_RUEDA);
    const dy = Math.trunc(this.rueda.y / PASO_RUEDA);
    if (dx !== 0 || dy !== 0) {
      this.rueda.x -= dx * PASO_RUEDA;
      this.rueda.y -= dy * PASO_RUEDA;
      enviarEntrada({ tipo: 'rueda', dx, dy });
    }
    this.pedidoDeCuadro = requestAnimationFrame(this.alRitmoDeLaPantalla);
  }

  // The pointer as fractions of the canvas as displayed, whatever its scale.
  posicion(e) {
    const r = this.lienzo.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return null;
    const limitar = (v) => Math.min(1, Math.max(0, v));
    return { x: limitar((e.clientX - r.left) / r.width), y: limitar((e.clientY - r.top) / r.height) };
  }

  moverRaton() {
    if (!this.raton) return;
    const { x, y } = this.raton;
    const texto = `${x.toFixed(4)},${y.toFixed(4)}`;
    if (texto === this.ratonEnviado) return;
    this.ratonEnviado = texto;
    enviarEntrada({ tipo: 'raton', x, y });
  }

  tecla(e, presionado) {
    e.preventDefault();
    this.soltarModificadoresPerdidos(e);
    const codigo = e.code;
    if (!codigo) return;
    if (presionado) {
      if (e.repeat || this.teclas.has(codigo)) return;
      enviarEntrada({ tipo: 'tecla', codigo, presionado: true });
      // With Meta down the system may swallow the key-up, so the key goes down and up at once.
      if (e.metaKey && !(codigo in BANDERA))
        enviarEntrada({ tipo: 'tecla', codigo, presionado: false });
      else this.teclas.add(codigo);
    } else if (this.teclas.delete(codigo)) {
      enviarEntrada({ tipo: 'tecla', codigo, presionado: false });
    }
  }

  // A modifier whose key-up was lost goes up before the next key; AltGr keeps its Control and
  // Alt halves down.
  soltarModificadoresPerdidos(e) {
    const altGr = e.getModifierState?.('AltGraph') ?? false;
    for (const codigo of [...this.teclas]) {
      const bandera = BANDERA[codigo];
      if (!bandera || e[bandera]) continue;
      if (altGr && (bandera === 'ctrlKey' || bandera === 'altKey')) continue;
      this.teclas.delete(codigo);
      enviarEntrada({ tipo: 'tecla', codigo, presionado: false });
    }
  }

  soltarTodo() {
    for (const codigo of this.teclas) enviarEntrada({ tipo: 'tecla', codigo, presionado: false });
    for (const boton of this.botones) enviarEntrada({ tipo: 'boton', boton, presionado: false });
    this.teclas.clear();
    this.botones.clear();
  }
}
