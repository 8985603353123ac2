// Cases of the remote screen that run alike in Chromium and in WebKit. Each names the
// harness settings of its page and what it checks on it.
import assert from 'node:assert/strict';

import { conectarDesdeFormulario, sesionAbierta, visible } from './entorno.mjs';

// Each sample of the manifest matches the canvas within the codec's loss and the colour conversions of encoder and browser.
export async function comprobarMuestras(pagina, muestras, que) {
  for (const m of muestras) {
    const pixel = await pagina.evaluar(([x, y]) => window.__tolvaPrueba.pixel(x, y), [m.x, m.y]);
    const lejos = pixel.some((v, i) => Math.abs(v - m.color[i]) > 48);
    assert.ok(!lejos, `${que}: en (${m.x}, ${m.y}) hay ${pixel} y se esperaba ${m.color}`);
  }
}

const tamanoLienzo = () => {
  const l = document.getElementById('pantalla');
  return [l.width, l.height];
};

export const casos = {
  'el sondeo pide H.264 y JPEG (3) al navegador que decodifica H.264': {
    ajustes: {},
    async probar(pagina) {
      await conectarDesdeFormulario(pagina);
      const codecs = await pagina.evaluar(() => window.__tolvaPrueba.sesion() && window.__tolvaPrueba.llamadas('conectar')[0].argumentos.codecs);
      assert.equal(codecs, 3);
    },
  },

  'el H.264 del anfitrión se dibuja: clave con SPS, luego deltas; tamaño y píxeles': {
    ajustes: { retenidos: ['conectar'] },
    async probar(pagina, cuadros) {
      const { h264 } = cuadros;
      await conectarDesdeFormulario(pagina);
      // The key unit arrives before the reply and is drawn all the same.
      await pagina.evaluar((b64) => window.__tolvaPrueba.cuadro(2, b64), h264.cuadros[0].b64);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 1);
      await pagina.evaluar((s) => window.__tolvaPrueba.responderA('conectar', s), sesionAbierta({ codec: 'h264' }));
      await pagina.esperar(visible, 'sesion');
      assert.deepEqual(await pagina.evaluar(tamanoLienzo), [h264.ancho, h264.alto]);
      await comprobarMuestras(pagina, h264.cuadros[0].muestras, 'cuadro clave');
      for (const c of h264.cuadros.slice(1, 5))
        await pagina.evaluar(([clase, b64]) => window.__tolvaPrueba.cuadro(clase, b64), [c.clave ? 2 : 1, c.b64]);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 5);
      await comprobarMuestras(pagina, h264.cuadros[4].muestras, 'cuarto delta');
      const [config] = await pagina.evaluar(() => window.__tolvaPrueba.configuraciones);
      assert.equal(config.optimizeForLatency, true);
      // The codec string comes from the unit's own SPS, in lower case.
      const sps = Buffer.from(h264.cuadros[0].b64, 'base64');
      const t = sps.indexOf(Buffer.from([0, 0, 1, 0x67]));
      assert.equal(config.codec, `avc1.${sps.subarray(t + 4, t + 7).toString('hex')}`);
      assert.equal(await pagina.evaluar(visible, 'espera'), false);
      assert.deepEqual(await pagina.evaluar(() => window.__tolvaPrueba.llamadas('pedir_clave').length), 0);
    },
  },

  'de tres JPEG que llegan mientras se dibuja uno, se dibuja solo el último': {
    ajustes: {},
    async probar(pagina, cuadros) {
      const [rojo, verde, azul] = cuadros.jpeg;
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      await pagina.evaluar((imagenes) => {
        for (const b64 of imagenes) window.__tolvaPrueba.cuadro(0, b64);
      }, [rojo.b64, verde.b64, azul.b64]);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 2);
      // Give a stray third drawing the time to show up.
      await new Promise((r) => setTimeout(r, 200));
      const dibujos = await pagina.evaluar(() => window.__tolvaPrueba.dibujos);
      assert.deepEqual(dibujos, [
        { ancho: rojo.ancho, alto: rojo.alto },
        { ancho: azul.ancho, alto: azul.alto },
      ]);
      assert.deepEqual(await pagina.evaluar(tamanoLienzo), [azul.ancho, azul.alto]);
      await comprobarMuestras(pagina, azul.muestras, 'JPEG azul');
      // A JPEG that cannot be decoded is skipped; the next one is drawn.
      await pagina.evaluar((b64) => {
        window.__tolvaPrueba.cuadro(0, btoa('no es un JPEG'));
        window.__tolvaPrueba.cuadro(0, b64);
      }, verde.b64);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 3);
      await comprobarMuestras(pagina, verde.muestras, 'JPEG verde tras uno dañado');
      assert.ok(
        (await pagina.evaluar(() => window.__tolvaPrueba.avisos)).some((a) =>
          a.startsWith('cuadro que no se pudo dibujar'),
        ),
      );
    },
  },

  'un nombre hostil del otro equipo se muestra como texto': {
    ajustes: {
      respuestas: { conectar: sesionAbierta({ nombre: '<img src=x onerror="window.__mal=1">Luis', porServidor: true }) },
    },
    async probar(pagina) {
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      const r = await pagina.evaluar(() => ({
        texto: document.getElementById('nombre-remoto').textContent,
        imagenes: document.querySelectorAll('#sesion img').length,
        mal: window.__mal ?? null,
      }));
      assert.deepEqual(r, {
        texto: '<img src=x onerror="window.__mal=1">Luis · por internet',
        imagenes: 0,
        mal: null,
      });
    },
  },
};

// Cases of input capture that need no clock of their own: the engine's animation frames run.
casos['la rueda manda pasos enteros y guarda el resto; un Shift perdido sube antes de la tecla'] = {
  ajustes: {},
  async probar(pagina, cuadros) {
    await conectarDesdeFormulario(pagina);
    await pagina.esperar(visible, 'sesion');
    await pagina.evaluar((b64) => window.__tolvaPrueba.cuadro(0, b64), cuadros.jpeg[0].b64);
    await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 1);
    const entradas = () =>
      window.__tolvaPrueba
        .llamadas('entrada')
        .map(({ argumentos: { evento: e } }) =>
          e.tipo === 'rueda' ? `rueda ${e.dx},${e.dy}` : e.tipo === 'tecla' ? `${e.codigo}${e.presionado ? '↓' : '↑'}` : e.tipo,
        )
        .filter((e) => e !== 'raton');
    const rueda = (deltaY) =>
      document.getElementById('pantalla').dispatchEvent(new WheelEvent('wheel', { deltaY, deltaMode: 0, bubbles: true, cancelable: true }));
    await pagina.evaluar(rueda, 100);
    await pagina.esperar((n) => window.__tolvaPrueba.llamadas('entrada').length >= n, 1);
    await pagina.evaluar(rueda, 20);
    await pagina.esperar((n) => window.__tolvaPrueba.llamadas('entrada').length >= n, 2);
    await pagina.evaluar(() => {
      const tecla = (code, m) => window.dispatchEvent(new KeyboardEvent('keydown', { code, ...m, bubbles: true, cancelable: true }));
      tecla('ShiftLeft', { shiftKey: true });
      tecla('KeyQ', { repeat: false });
      tecla('KeyQ', { repeat: true });
    });
    assert.deepEqual(await pagina.evaluar(entradas), ['rueda 0,2', 'rueda 0,1', 'ShiftLeft↓', 'ShiftLeft↑', 'KeyQ↓']);
  },
};
