// What the page suites share: the built page served on loopback with the app's content
// security policy, the frames made by the host's encoders, headless Chromium through
// playwright-core, and the page's usual replies.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const aqui = path.dirname(fileURLToPath(import.meta.url));

function variable(nombre) {
  const v = process.env[nombre];
  if (!v) throw new Error(`falta la variable ${nombre} (las pruebas se corren con ctest)`);
  return v;
}

export const dist = variable('TOLVA_PAGINA_DIST');
const requerir = createRequire(path.join(variable('TOLVA_MODULOS'), 'x.js'));

// The policy the shell serves the page with; the page needs no connection at all.
export const POLITICA =
  "default-src 'self'; connect-src 'none'; img-src 'self' blob: data:; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self' data:";

const TIPOS = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

// Serves the built page. Each page load names its case (?c=N), whose settings the test
// harness receives before the page's own script runs.
export async function servirPagina() {
  const casos = new Map();
  let siguiente = 1;
  const arnes = fs.readFileSync(path.join(aqui, 'arnes.js'), 'utf8');
  const servidor = http.createServer((pedido, respuesta) => {
    const url = new URL(pedido.url, 'http://127.0.0.1');
    const caso = casos.get(url.searchParams.get('c')) ?? {};
    if (url.pathname === '/__arnes.js') {
      respuesta.writeHead(200, { 'content-type': TIPOS['.js'] });
      respuesta.end(`window.__arnesAjustes = ${JSON.stringify(caso)};\n${arnes}`);
      return;
    }
    const ruta = url.pathname === '/' ? '/index.html' : url.pathname;
    const archivo = path.join(dist, path.normalize(ruta));
    if (!archivo.startsWith(dist + path.sep) || !fs.existsSync(archivo)) {
      respuesta.writeHead(404).end();
      return;
    }
    let cuerpo = fs.readFileSync(archivo);
    const cabeceras = { 'content-type': TIPOS[path.extname(archivo)] ?? 'application/octet-stream' };
    if (ruta === '/index.html') {
      let html = cuerpo.toString('utf8');
      if (caso.quitarId) html = html.replace(`id="${caso.quitarId}"`, '');
      html = html.replace('<head>', `<head><script src="/__arnes.js?c=${url.searchParams.get('c')}"></script>`);
      cuerpo = Buffer.from(html);
      cabeceras['content-security-policy'] = POLITICA;
    }
    respuesta.writeHead(200, cabeceras).end(cuerpo);
  });
  await new Promise((listo) => servidor.listen(0, '127.0.0.1', listo));
  const base = `http://127.0.0.1:${servidor.address().port}`;
  return {
    // The address of a page load with these harness settings.
    direccion(ajustes = {}) {
      const c = String(siguiente++);
      casos.set(c, ajustes);
      return `${base}/?c=${c}`;
    },
    cerrar: () => new Promise((listo) => servidor.close(listo)),
  };
}

export function buscarPrograma(nombre) {
  for (const carpeta of (process.env.PATH ?? '').split(path.delimiter)) {
    const ruta = path.join(carpeta, nombre);
    try {
      fs.accessSync(ruta, fs.constants.X_OK);
      return ruta;
    } catch {
      // next folder
    }
  }
  throw new Error(`no se encontró ${nombre} en el PATH`);
}

// Frames from the host's encoders, with what each one shows.
export function leerCuadros() {
  const carpeta = variable('TOLVA_CUADROS');
  const m = JSON.parse(fs.readFileSync(path.join(carpeta, 'cuadros.json'), 'utf8'));
  const b64 = (c) => ({ ...c, b64: fs.readFileSync(path.join(carpeta, c.archivo)).toString('base64') });
  return { ...m, h264: { ...m.h264, cuadros: m.h264.cuadros.map(b64) }, jpeg: m.jpeg.map(b64) };
}

// One page in a browser, driven the same way in Chromium and in WebKit: functions run inside
// the page (they see only their argument), and a wait polls one until it gives true.
export class Pagina {
  constructor(evaluar) {
    this.evaluar = evaluar;
  }
  async esperar(fn, arg, { tiempo = 10000, que = fn.toString() } = {}) {
    const fin = Date.now() + tiempo;
    for (;;) {
      const v = await this.evaluar(fn, arg);
      if (v) return v;
      if (Date.now() > fin) throw new Error(`no se cumplió a tiempo: ${que}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export async function abrirChromium() {
  const { chromium } = requerir('playwright-core');
  const args = [
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium's sandbox cannot start as root; only then does it go.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const navegador = await chromium.launch({
    executablePath: buscarPrograma('chromium'),
    args,
    headless: true,
  });
  return {
    navegador,
    // A fresh page at that address, with its Playwright handle for real input; with reloj,
    // the page's timers, clock and animation frames run only when the test says; idioma is
    // the browser's preferred language.
    async abrir(direccion, { reloj = false, idioma } = {}) {
      const contexto = await navegador.newContext({
        viewport: { width: 1000, height: 700 },
        ...(idioma && { locale: idioma }),
      });
      const page = await contexto.newPage();
      const errores = [];
      page.on('pageerror', (e) => errores.push(e.message));
      if (reloj) await page.clock.install();
      await page.goto(direccion);
      // Time stands still from here; the test moves it.
      if (reloj) await page.clock.pauseAt(Date.now() + 1000);
      const pagina = new Pagina((fn, arg) => page.evaluate(fn, arg));
      Object.assign(pagina, { page, errores, cerrar: () => contexto.close() });
      return pagina;
    },
    cerrar: () => navegador.close(),
  };
}

// This device as the app describes it, with changes.
export function equipo(cambios = {}) {
  return {
    nombre: 'escritorio-ana',
    id: '123 456 789',
    direcciones: ['192.168.1.20'],
    codigo: '123456',
    servidor: 'wss://encuentro.example',
    puerto: 47800,
    compartiendo: false,
    siempre: false,
    porServicio: false,
    sistema: 'windows',
    cuenta: null,
    conCuentas: true,
    desatendido: false,
    empresa: null,
    tecnico: null,
    alIniciar: false,
    administrador: false,
    compartirAlAbrir: false,
    ...cambios,
  };
}

export function sesionAbierta(cambios = {}) {
  return {
    nombre: 'portatil-luis',
    ancho: 1920,
    alto: 1080,
    porServidor: false,
    codec: 'jpeg',
    archivos: true,
    ctrlAltSupr: false,
    ...cambios,
  };
}

// Fills the connect form and submits it, as a person would, once the page shows this device.
export async function conectarDesdeFormulario(pagina, destino = '192.168.1.30', codigo = '654321') {
  await pagina.esperar(() => document.getElementById('nombre-equipo').textContent !== '');
  const antes = await pagina.evaluar(() => window.__tolvaPrueba.llamadas('conectar').length);
  await pagina.evaluar(
    ([d, c]) => {
      document.getElementById('direccion').value = d;
      document.getElementById('codigo-remoto').value = c;
      document.getElementById('form-conectar').requestSubmit();
    },
    [destino, codigo],
  );
  await pagina.esperar((n) => window.__tolvaPrueba.llamadas('conectar').length > n, antes);
}

export const visible = (id) => !document.getElementById(id).hidden;

// The usual replies of equipo and conectar, unless the settings give others.
export function conRespuestas(ajustes = {}) {
  return { ...ajustes, respuestas: { equipo: equipo(), conectar: sesionAbierta(), ...ajustes.respuestas } };
}

// One served page and one Chromium for the whole suite; abrir opens a fresh page with these
// harness settings (conRespuestas) and options (abrirChromium's abrir).
export function chromiumDeLaSuite() {
  const suite = {};
  before(async () => {
    suite.servidor = await servirPagina();
    suite.chromium = await abrirChromium();
  });
  after(async () => {
    await suite.chromium?.cerrar();
    await suite.servidor?.cerrar();
  });
  suite.abrir = (ajustes, opciones) =>
    suite.chromium.abrir(suite.servidor.direccion(conRespuestas(ajustes)), opciones);
  return suite;
}

// What the person sees of some elements: text, shown or not, a few attributes, whether a
// dialog is open and what a field holds.
export function ver(ids) {
  return Object.fromEntries(
    ids.map((id) => {
      const e = document.getElementById(id);
      return [
        id,
        {
          texto: e.textContent.trim().replace(/\s+/g, ' '),
          visible: !e.hidden,
          ...(e.disabled !== undefined && { desactivado: e.disabled }),
          ...(e.title && { ayuda: e.title }),
          ...(e.dataset.estado && { estado: e.dataset.estado }),
          ...(e.dataset.tono && { tono: e.dataset.tono }),
          ...(e.dataset.destacado && { destacado: e.dataset.destacado }),
          ...(e.tagName === 'DIALOG' && { abierto: e.open }),
          ...(e.tagName === 'INPUT' && { valor: e.type === 'checkbox' ? e.checked : e.value }),
        },
      ];
    }),
  );
}

// Every expected field matches what the page shows.
export function coincide(visto, esperado, que) {
  for (const [id, campos] of Object.entries(esperado))
    for (const [campo, valor] of Object.entries(campos))
      assert.deepEqual(visto[id]?.[campo], valor, `${que}: #${id} ${campo}`);
}
