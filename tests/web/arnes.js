// The test side of the page's fake bridge, loaded before the page's script. The server puts
// the case's settings in window.__arnesAjustes first:
//   respuestas  command → reply (a value, or {rechazo: value} to reject)
//   retenidos   commands whose replies wait for __tolvaPrueba.responderA / rechazarA
//   sinVideo    the browser has no VideoDecoder
//   sinH264     the decoder says no to H.264
//   shell       a fake WebKit shell instead of the fake bridge, speaking the shell's contract
//   decodificadorRoto  a decoder that claims H.264 and fails every unit
//   almacen     the only local storage entries (key → text) the page finds when it loads
// It also watches (without changing them) what the page hands the video decoder and draws.
(() => {
  const ajustes = window.__arnesAjustes ?? {};
  if (ajustes.almacen) {
    localStorage.clear();
    for (const [clave, valor] of Object.entries(ajustes.almacen)) localStorage.setItem(clave, valor);
  }
  const esperas = new Map();
  const control = {
    invocaciones: [],
    respuestas: ajustes.respuestas ?? {},
    configuraciones: [],
    trozos: [],
    dibujos: [],
    avisos: [],
    responder(comando, argumentos) {
      this.invocaciones.push({ comando, argumentos, t: performance.now() });
      if ((ajustes.retenidos ?? []).includes(comando)) {
        return new Promise((resolve, reject) => {
          if (!esperas.has(comando)) esperas.set(comando, []);
          esperas.get(comando).push({ resolve, reject });
        });
      }
      const r = this.respuestas[comando];
      if (r && typeof r === 'object' && 'rechazo' in r) return Promise.reject(r.rechazo);
      return r === undefined ? null : structuredClone(r);
    },
    responderA(comando, valor) {
      esperas.get(comando).shift().resolve(valor);
    },
    rechazarA(comando, valor) {
      esperas.get(comando).shift().reject(valor);
    },
    retenidosPendientes(comando) {
      return esperas.get(comando)?.length ?? 0;
    },
    llamadas(comando) {
      return this.invocaciones.filter((i) => i.comando === comando);
    },
    // The channels of the last conectar.
    sesion() {
      const c = this.llamadas('conectar').at(-1)?.argumentos;
      return c && { cuadros: c.cuadros.$canal, fin: c.fin.$canal, eventos: c.eventos.$canal };
    },
    cuadro(clase, base64 = '') {
      const datos = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const m = new Uint8Array(datos.length + 1);
      m[0] = clase;
      m.set(datos, 1);
      this.enviarBytes(this.sesion().cuadros, m.buffer);
    },
    enviarBytes(n, buffer) {
      this.enviar(n, buffer);
    },
    fin(texto) {
      this.enviar(this.sesion().fin, texto);
    },
    evento(ev) {
      this.enviar(this.sesion().eventos, ev);
    },
    pixel(x, y) {
      const lienzo = document.getElementById('pantalla');
      return [...lienzo.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)];
    },
  };
  window.__tolvaPrueba = control;

  const consola = console.warn.bind(console);
  console.warn = (...a) => {
    control.avisos.push(a.map(String).join(' '));
    consola(...a);
  };

  const dibujar = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (imagen, ...resto) {
    control.dibujos.push({
      ancho: imagen.displayWidth ?? imagen.width,
      alto: imagen.displayHeight ?? imagen.height,
    });
    return dibujar.call(this, imagen, ...resto);
  };

  if (ajustes.sinVideo) {
    delete window.VideoDecoder;
  } else if (window.VideoDecoder) {
    const Real = window.VideoDecoder;
    if (ajustes.sinH264) Real.isConfigSupported = async (c) => ({ supported: false, config: c });
    const configurar = Real.prototype.configure;
    const decodificar = Real.prototype.decode;
    Real.prototype.configure = function (c) {
      control.configuraciones.push(c);
      return configurar.call(this, c);
    };
    Real.prototype.decode = function (trozo) {
      control.trozos.push(trozo.type);
      return decodificar.call(this, trozo);
    };
    if (ajustes.decodificadorRoto) {
      // No browser here lacks an H.264 decoder it claims to have, so this one stands in for
      // such a browser: it takes every configuration and fails every unit.
      window.VideoDecoder = class {
        static isConfigSupported(c) {
          return Real.isConfigSupported(c);
        }
        constructor({ error }) {
          this.error = error;
          this.state = 'unconfigured';
        }
        configure(c) {
          control.configuraciones.push(c);
          this.state = 'configured';
        }
        decode(trozo) {
          control.trozos.push(trozo.type);
          if (this.state !== 'configured') return;
          this.state = 'closed';
          queueMicrotask(() => this.error(new DOMException('Decoding error.', 'EncodingError')));
        }
        close() {
          this.state = 'closed';
        }
      };
    }
  }

  if (ajustes.shell) {
    // A stand-in for the WebKitGTK shell: the script-message handler with reply and the
    // window.__tolva entry points, routed to the same control.
    const estado = { pantallaCompleta: false, minimizada: false, arrastres: 0 };
    control.ventana = estado;
    control.mensajes = [];
    const postMessage = async (m) => {
      control.mensajes.push(structuredClone(m));
      switch (m.orden) {
        case 'invocar':
          try {
            return { ok: (await control.responder(m.comando, m.argumentos)) ?? null };
          } catch (e) {
            return { error: e };
          }
        case 'version':
          return { ok: '0.15.0' };
        case 'minimizar':
          estado.minimizada = true;
          return { ok: null };
        case 'pantallaCompleta':
          return { ok: estado.pantallaCompleta };
        case 'ponerPantallaCompleta':
          estado.pantallaCompleta = m.activa;
          return { ok: null };
        case 'arrastrar':
          estado.arrastres++;
          return { ok: null };
        default:
          throw new Error(`orden desconocida: ${m.orden}`);
      }
    };
    window.webkit = { messageHandlers: { tolva: { postMessage } } };
    control.emitir = (nombre, carga) => window.__tolva.evento(nombre, carga);
    control.enviar = (n, valor) => window.__tolva.canal(n, valor);
    control.enviarBytes = (n, buffer) => {
      let binario = '';
      for (const b of new Uint8Array(buffer)) binario += String.fromCharCode(b);
      window.__tolva.bytes(n, btoa(binario));
    };
  }
})();
