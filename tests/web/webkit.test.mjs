// The remote screen's main cases again in WebKitGTK, the engine the shell's webview runs.
import { after, before, describe, it } from 'node:test';

import assert from 'node:assert/strict';

import { conRespuestas, conectarDesdeFormulario, leerCuadros, servirPagina, visible } from './entorno.mjs';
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

// What the dialogs, the list and the files panel take from the engine: modal dialogs and
// their close event, local storage, the page's number format.
describe('diálogos, conexiones y archivos en WebKit', () => {
  it('la lista vieja pasa a la nueva, la cuenta deja caer una respuesta tardía, y los tamaños', async () => {
    const pagina = await webkit.abrir(
      servidor.direccion(
        conRespuestas({ almacen: { 'tolva.recientes': JSON.stringify(['123 456 789']) }, retenidos: ['entrar'] }),
      ),
    );
    await pagina.esperar(() => document.querySelectorAll('#lista-recientes .tarjeta-equipo').length === 1);

    await pagina.evaluar(() => {
      document.getElementById('boton-cuenta').click();
      document.getElementById('correo').value = 'ana@example.com';
      document.getElementById('clave-cuenta').value = 'una clave';
      document.getElementById('form-entrar-cuenta').requestSubmit();
    });
    await pagina.esperar(() => window.__tolvaPrueba.retenidosPendientes('entrar') === 1);
    await pagina.evaluar(() => document.querySelector('#form-entrar-cuenta [data-cerrar]').click());
    await pagina.esperar(() => !document.getElementById('dialogo-cuenta').open);
    await pagina.evaluar(() => window.__tolvaPrueba.responderA('entrar', { paso: 'factor', mensaje: 'Escribe el código.' }));
    await pagina.esperar(() => !document.getElementById('entrar-cuenta').disabled);
    assert.equal(await pagina.evaluar(() => document.getElementById('form-factor-cuenta').hidden), true);

    await conectarDesdeFormulario(pagina, '10.0.0.7', '654321');
    await pagina.esperar(visible, 'sesion');
    const guardado = await pagina.evaluar(() => JSON.parse(localStorage.getItem('tolva.conexiones')));
    assert.deepEqual(Object.keys(guardado).sort(), ['10.0.0.7', '123456789']);
    await pagina.evaluar(() => {
      document.getElementById('boton-archivos').click();
      window.__tolvaPrueba.evento({ tipo: 'carpeta', ruta: '/', padre: '', error: '', entradas: [{ nombre: 'a', carpeta: false, tamano: 1536 }] });
    });
    assert.equal(await pagina.evaluar(() => document.querySelector('#lista-carpeta .tamano').textContent), '1.5 KB');
  });
});
