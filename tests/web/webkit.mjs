// WebKitGTK for the page suites: a private Xvfb, WebKitWebDriver on a free loopback port and
// one MiniBrowser session driven over the WebDriver protocol. The shell's webview is the
// same engine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Pagina, buscarPrograma } from './entorno.mjs';

function esperarLinea(proceso, que) {
  return new Promise((listo, falla) => {
    let texto = '';
    const alDato = (d) => {
      texto += d;
      const n = texto.indexOf('\n');
      if (n >= 0) {
        proceso.stdout.off('data', alDato);
        listo(texto.slice(0, n).trim());
      }
    };
    proceso.stdout.on('data', alDato);
    proceso.once('exit', (c) => falla(new Error(`${que} terminó (${c}) antes de arrancar`)));
  });
}

async function puertoLibre() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// One WebDriver request; none may hang the suite.
async function pedir(base, metodo, ruta, cuerpo, tiempo = 30000) {
  const r = await fetch(base + ruta, {
    method: metodo,
    headers: { 'content-type': 'application/json' },
    body: cuerpo === undefined ? undefined : JSON.stringify(cuerpo),
    signal: AbortSignal.timeout(tiempo),
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`WebDriver ${ruta}: ${j.value?.error} ${j.value?.message}`);
  return j.value;
}

export async function abrirWebKit() {
  const temporal = fs.mkdtempSync(path.join(os.tmpdir(), 'tolva-webkit-'));
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const pantalla = `:${await esperarLinea(xvfb, 'Xvfb')}`;
  const entorno = {
    ...process.env,
    DISPLAY: pantalla,
    NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: path.join(temporal, 'config'),
    XDG_DATA_HOME: path.join(temporal, 'datos'),
  };
  let driver;
  let base;
  let sesion;
  const capacidades = {
    alwaysMatch: {
      'webkitgtk:browserOptions': { binary: process.env.TOLVA_MINIBROWSER, args: ['--automation'] },
    },
  };
  try {
    // The free port is freed before the driver takes it, so something else may take it in
    // between (then the driver ends, or another server answers or stays silent): start over
    // on another port.
    let ultimo;
    for (let intento = 0; !sesion; intento++) {
      if (intento === 3) throw new Error(`WebKitWebDriver no arrancó: ${ultimo}`);
      const puerto = await puertoLibre();
      driver = spawn(buscarPrograma('WebKitWebDriver'), [`--port=${puerto}`], {
        env: entorno,
        stdio: 'ignore',
      });
      base = `http://127.0.0.1:${puerto}`;
      const limite = Date.now() + 20000;
      while (!sesion && Date.now() < limite && driver.exitCode === null) {
        try {
          sesion = await pedir(base, 'POST', '/session', { capabilities: capacidades }, 20000);
        } catch (e) {
          ultimo = e.cause ?? e;
          if (!/ECONNREFUSED/.test(String(ultimo))) break;
          await new Promise((r) => setTimeout(r, 50));
        }
      }
      if (!sesion) driver.kill();
    }
  } catch (e) {
    driver?.kill();
    xvfb.kill();
    throw e;
  }
  const ruta = `/session/${sesion.sessionId}`;
  // Runs fn(arg) inside the page; its value or its error comes back.
  const evaluar = async (fn, arg) => {
    const r = await pedir(base, 'POST', `${ruta}/execute/async`, {
      script: `const hecho = arguments[arguments.length - 1];
        Promise.resolve().then(() => (${fn})(arguments[0]))
          .then((v) => hecho({ v: v === undefined ? null : v }), (e) => hecho({ e: String(e && e.stack || e) }));`,
      args: [arg === undefined ? null : arg],
    });
    if (r && 'e' in r) throw new Error(`en WebKit: ${r.e}`);
    return r?.v;
  };
  return {
    version: sesion.capabilities.browserVersion,
    async abrir(direccion) {
      await pedir(base, 'POST', `${ruta}/url`, { url: direccion });
      const pagina = new Pagina(evaluar);
      pagina.cerrar = async () => {};
      return pagina;
    },
    async cerrar() {
      await pedir(base, 'DELETE', ruta).catch(() => {});
      driver.kill();
      xvfb.kill();
      fs.rmSync(temporal, { recursive: true, force: true });
    },
  };
}
