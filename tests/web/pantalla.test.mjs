// The remote screen in headless Chromium: real H.264 and JPEG frames from the host's
// encoders through the three channels, checked on the canvas.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  abrirChromium,
  conectarDesdeFormulario,
  equipo,
  leerCuadros,
  servirPagina,
  sesionAbierta,
  visible,
} from './entorno.mjs';
import { casos } from './casos_pantalla.mjs';

const cuadros = leerCuadros();
let servidor;
let chromium;

before(async () => {
  servidor = await servirPagina();
  chromium = await abrirChromium();
});
after(async () => {
  await chromium?.cerrar();
  await servidor?.cerrar();
});

async function abrir(ajustes = {}, opciones = {}) {
  const respuestas = { equipo: equipo(), conectar: sesionAbierta(), ...ajustes.respuestas };
  return chromium.abrir(servidor.direccion({ ...ajustes, respuestas }), opciones);
}

// The cases that also run in WebKit.
describe('pantalla remota', () => {
  for (const [nombre, caso] of Object.entries(casos))
    it(nombre, async () => {
      const pagina = await abrir(caso.ajustes);
      try {
        await caso.probar(pagina, cuadros);
      } finally {
        await pagina.cerrar();
      }
    });
});
