// The page's WebKit back-end against a stand-in for the shell that speaks the shell's side
// of the contract (the script-message handler "tolva" with replies, window.__tolva), in
// headless Chromium. The shell itself is built apart; this holds the page to its half.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, conectarDesdeFormulario, equipo, leerCuadros, visible } from './entorno.mjs';

const cuadros = leerCuadros();
const suite = chromiumDeLaSuite();

describe('puente de WebKit', () => {
  it('órdenes con respuesta, canales por número, bytes en base64 y eventos', async () => {
    const pagina = await suite.abrir({ shell: true });
    try {
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      const mensajes = await pagina.evaluar(() => window.__tolvaPrueba.mensajes);
      assert.deepEqual(mensajes.slice(0, 2), [
        { orden: 'version' },
        { orden: 'invocar', comando: 'equipo', argumentos: {} },
      ]);
      const conectar = mensajes.find((m) => m.comando === 'conectar');
      assert.deepEqual(conectar, {
        orden: 'invocar',
        comando: 'conectar',
        argumentos: {
          destino: '192.168.1.30',
          codigo: '654321',
          codecs: 3,
          cuadros: { $canal: 1 },
          fin: { $canal: 2 },
          eventos: { $canal: 3 },
          desatendido: false,
          recordar: false,
        },
      });
      assert.equal(await pagina.evaluar(() => document.getElementById('version').textContent), 'v0.15.0');
      // A frame as base64 text through window.__tolva.bytes is drawn.
      await pagina.evaluar((b64) => window.__tolvaPrueba.cuadro(0, b64), cuadros.jpeg[1].b64);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 1);
      assert.deepEqual(await pagina.evaluar(() => window.__tolvaPrueba.pixel(100, 60)).then((p) => p.map((v) => Math.round(v / 64))), [0, 3, 1]);
      // A JSON message on the eventos channel, a text on fin.
      await pagina.evaluar(() => window.__tolvaPrueba.evento({ tipo: 'bloqueo', motivo: 'protegida' }));
      assert.equal(await pagina.evaluar(visible, 'bloqueo-sesion'), true);
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(visible, 'inicio');
      // Messages on a channel of an ended session, or one never made, are dropped.
      await pagina.evaluar(() => {
        window.__tolva.canal(2, 'otro fin');
        window.__tolva.bytes(99, 'AAEC');
      });
      assert.equal(await pagina.evaluar(() => document.getElementById('error-conectar').textContent), 'El otro equipo dejó de compartir.');
      // An app event.
      await pagina.evaluar(() => window.__tolvaPrueba.emitir('anfitrion', { tipo: 'codigoNuevo', codigo: '111222' }));
      assert.equal(await pagina.evaluar(() => document.getElementById('codigo').textContent), '111 222');
      assert.deepEqual(pagina.errores, []);
    } finally {
      await pagina.cerrar();
    }
  });

  it('un error de la app llega con su forma; una respuesta sin forma es un error', async () => {
    const pagina = await suite.abrir({
      shell: true,
      respuestas: {
        equipo: equipo({ compartiendo: true }),
        conectar: { rechazo: { mensaje: 'El otro equipo no contesta.', cuenta: false, clave: false, turno: false } },
      },
    });
    try {
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(() => document.getElementById('error-conectar').textContent === 'El otro equipo no contesta.');
      // The sharing switch shows the error of a reply without {ok} or {error}.
      await pagina.evaluar(() => {
        window.webkit.messageHandlers.tolva.postMessage = async () => 'sin sobre';
        document.getElementById('compartir').click();
      });
      const r = await pagina.esperar(() => document.getElementById('nota-anfitrion').textContent);
      assert.equal(r, 'respuesta del programa sin forma conocida');
    } finally {
      await pagina.cerrar();
    }
  });

  it('las zonas de arrastre mueven la ventana; los botones dentro de ellas no', async () => {
    const pagina = await suite.abrir({ shell: true });
    try {
      await pagina.esperar(() => document.getElementById('nombre-equipo').textContent !== '');
      await pagina.page.mouse.move(...(await pagina.evaluar(() => {
        const r = document.querySelector('.nombre-producto').getBoundingClientRect();
        return [r.left + 5, r.top + 5];
      })));
      await pagina.page.mouse.down();
      await pagina.page.mouse.up();
      await pagina.page.click('.barra [data-pagina=ayuda]');
      const ordenes = await pagina.evaluar(() => window.__tolvaPrueba.mensajes.map((m) => m.orden));
      assert.equal(ordenes.filter((o) => o === 'arrastrar').length, 1);
    } finally {
      await pagina.cerrar();
    }
  });
});
