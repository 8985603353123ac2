// The remote screen's main cases again in WebKitGTK, the engine the shell's webview runs.
import { after, before, describe, it } from 'node:test';

import { conRespuestas, leerCuadros, servirPagina } from './entorno.mjs';
import { abrirWebKit } from './webkit.mjs';
import { casos } from './casos_pantalla.mjs';

const cuadros = leerCuadros();
let servidor;
let webkit;

before(
  async () => {
    servidor = await servirPagina();
    webkit = await abrirWebKit();
  },
  { timeout: 120000 },
);
after(async () => {
  await webkit?.cerrar();
  await servidor?.cerrar();
});

describe('pantalla remota en WebKit', () => {
  for (const [nombre, caso] of Object.entries(casos))
    it(nombre, async () => {
      const pagina = await webkit.abrir(servidor.direccion(conRespuestas(caso.ajustes)));
      await caso.probar(pagina, cuadros);
    });
});
