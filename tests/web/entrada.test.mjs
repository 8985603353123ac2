// Input capture in headless Chromium: what reaches the app as `entrada` for pointer, buttons,
// wheel and keys. The page's animation frames run on Playwright's clock, so "the next frame"
// is exact.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, conectarDesdeFormulario, leerCuadros, sesionAbierta, visible } from './entorno.mjs';

const cuadros = leerCuadros();
const suite = chromiumDeLaSuite();

// A running session whose canvas shows a 160×100 image; input sent so far is forgotten.
async function sesionConImagen(ajustes = {}) {
  const pagina = await suite.abrir(ajustes, { reloj: true });
  await conectarDesdeFormulario(pagina);
  await pagina.esperar(visible, 'sesion');
  await pagina.evaluar((b64) => window.__tolvaPrueba.cuadro(0, b64), cuadros.jpeg[0].b64);
  await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 1);
  await pagina.evaluar(() => {
    window.__tolvaPrueba.invocaciones.length = 0;
  });
  return pagina;
}

// The input events sent since the last call, in order, written short: "KeyA↓", "boton 0↑",
// "rueda 0,2", "raton 0.2500,0.5000".
async function enviadas(pagina) {
  return pagina.evaluar(() => {
    const t = window.__tolvaPrueba;
    const salida = [];
    for (const { comando, argumentos } of t.invocaciones.splice(0)) {
      if (comando !== 'entrada') {
        salida.push(comando);
        continue;
      }
      const e = argumentos.evento;
      const flecha = (p) => (p ? '↓' : '↑');
      if (e.tipo === 'tecla') salida.push(`${e.codigo}${flecha(e.presionado)}`);
      else if (e.tipo === 'boton') salida.push(`boton ${e.boton}${flecha(e.presionado)}`);
      else if (e.tipo === 'rueda') salida.push(`rueda ${e.dx},${e.dy}`);
      else salida.push(`raton ${e.x.toFixed(4)},${e.y.toFixed(4)}`);
    }
    return salida;
  });
}

const unCuadro = (pagina) => pagina.page.clock.runFor(17);

// A pointer event at about that fraction (the mouse lands on whole pixels).
function cerca(enviada, x, y) {
  const m = /^raton ([\d.]+),([\d.]+)$/.exec(enviada ?? '');
  assert.ok(m, `se esperaba una posición y llegó ${enviada}`);
  assert.ok(Math.abs(m[1] - x) < 0.01 && Math.abs(m[2] - y) < 0.01, `${enviada} no es ${x},${y}`);
}

describe('captura de entrada', () => {
  it('la rueda va en pasos enteros de 40 px por cuadro y guarda el resto', async () => {
    const pagina = await sesionConImagen();
    try {
      // Each step: wheel events (deltaY, deltaMode), then what the next frame sends.
      for (const [eventos, esperado] of [
        [[[100, 0]], ['rueda 0,2']],
        [[[20, 0]], ['rueda 0,1']],
        [[[3, 1]], ['rueda 0,3']],
        [[[1, 2]], ['rueda 0,10']],
        [[[-50, 0]], ['rueda 0,-1']],
        [[[-20, 0]], []],
        [[[-10, 0]], ['rueda 0,-1']],
        [[[15, 0], [15, 0]], []],
        [[[15, 0]], ['rueda 0,1']],
      ]) {
        const canceladas = await pagina.evaluar((lista) => {
          const lienzo = document.getElementById('pantalla');
          return lista.map(([deltaY, deltaMode]) => {
            const e = new WheelEvent('wheel', { deltaY, deltaMode, bubbles: true, cancelable: true });
            lienzo.dispatchEvent(e);
            return e.defaultPrevented;
          });
        }, eventos);
        assert.ok(canceladas.every(Boolean), 'la página no se desplaza');
        await unCuadro(pagina);
        assert.deepEqual(await enviadas(pagina), esperado, JSON.stringify(eventos));
      }
    } finally {
      await pagina.cerrar();
    }
  });

  it('teclas por código físico: sin repeticiones, Meta, AltGr, modificadores perdidos, foco', async () => {
    const pagina = await sesionConImagen();
    try {
      // Each case: key events on the window, then what went out.
      const abajo = (code, m = {}) => ['keydown', { code, ...m }];
      const arriba = (code, m = {}) => ['keyup', { code, ...m }];
      for (const [nombre, eventos, esperado] of [
        ['repeticiones', [abajo('KeyA'), abajo('KeyA', { repeat: true }), abajo('KeyA', { repeat: true }), arriba('KeyA')], ['KeyA↓', 'KeyA↑']],
        [
          'letra con Meta: baja y sube a la vez; Meta se sostiene',
          [abajo('MetaLeft', { metaKey: true }), abajo('KeyC', { metaKey: true }), arriba('KeyC', { metaKey: true }), arriba('MetaLeft')],
          ['MetaLeft↓', 'KeyC↓', 'KeyC↑', 'MetaLeft↑'],
        ],
        [
          'AltGr deja abajo Control y Alt, no Shift',
          [
            abajo('ShiftLeft', { shiftKey: true }),
            abajo('ControlLeft', { shiftKey: true, ctrlKey: true }),
            abajo('AltRight', { shiftKey: true, ctrlKey: true, altKey: true, modifierAltGraph: true }),
            abajo('KeyQ', { modifierAltGraph: true }),
          ],
          ['ShiftLeft↓', 'ControlLeft↓', 'AltRight↓', 'ShiftLeft↑', 'KeyQ↓'],
        ],
        [
          'un Shift cuya subida se perdió sube antes de la tecla siguiente',
          [abajo('ShiftLeft', { shiftKey: true }), abajo('KeyB')],
          ['ShiftLeft↓', 'ShiftLeft↑', 'KeyB↓'],
        ],
        ['sin código no se manda nada', [abajo('', { key: 'a' })], []],
        ['al perder el foco sube todo', [abajo('ShiftRight', { shiftKey: true }), ['blur']], ['ShiftRight↓', 'ShiftRight↑']],
      ]) {
        await pagina.evaluar(() => window.dispatchEvent(new FocusEvent('blur')));
        await enviadas(pagina);
        const canceladas = await pagina.evaluar((lista) => {
          return lista.map(([tipo, init]) => {
            const e = tipo === 'blur' ? new FocusEvent('blur') : new KeyboardEvent(tipo, { ...init, bubbles: true, cancelable: true });
            window.dispatchEvent(e);
            return tipo === 'blur' || e.defaultPrevented;
          });
        }, eventos);
        assert.ok(canceladas.every(Boolean), `${nombre}: las teclas no llegan a la página`);
        assert.deepEqual(await enviadas(pagina), esperado, nombre);
      }
    } finally {
      await pagina.cerrar();
    }
  });

  it('teclado real: una pulsación sostenida manda una bajada y una subida', async () => {
    const pagina = await sesionConImagen();
    try {
      await pagina.page.keyboard.down('Shift');
      await pagina.page.keyboard.down('a');
      await pagina.page.keyboard.down('a');
      await pagina.page.keyboard.down('a');
      await pagina.page.keyboard.up('a');
      await pagina.page.keyboard.up('Shift');
      assert.deepEqual(await enviadas(pagina), ['ShiftLeft↓', 'KeyA↓', 'KeyA↑', 'ShiftLeft↑']);
    } finally {
      await pagina.cerrar();
    }
  });

  it('puntero en fracciones una vez por cuadro; botones del lienzo, suelta fuera', async () => {
    const pagina = await sesionConImagen();
    const { mouse } = pagina.page;
    try {
      const r = await pagina.evaluar(() => {
        const { left, top, width, height } = document.getElementById('pantalla').getBoundingClientRect();
        return { left, top, width, height };
      });
      const en = (fx, fy) => [r.left + fx * r.width, r.top + fy * r.height];
      assert.equal(r.width, 160, 'el lienzo se ve a su tamaño, sin agrandar');
      await mouse.move(...en(0.25, 0.5));
      await mouse.move(...en(0.5, 0.5));
      await unCuadro(pagina);
      const [movida, ...otras] = await enviadas(pagina);
      assert.deepEqual(otras, [], 'una posición por cuadro');
      cerca(movida, 0.5, 0.5);
      await unCuadro(pagina);
      assert.deepEqual(await enviadas(pagina), [], 'sin cambio no sale nada');
      // Pressed on the canvas, released outside: the release goes out.
      await mouse.move(...en(0.75, 0.25));
      await mouse.down();
      await mouse.move(r.left + r.width + 50, r.top - 40);
      await mouse.up();
      const [antes, ...botones] = await enviadas(pagina);
      cerca(antes, 0.75, 0.25);
      assert.deepEqual(botones, ['boton 0↓', 'boton 0↑']);
      // Pressed outside, released over the canvas: nothing.
      await mouse.down();
      await mouse.move(...en(0.75, 0.25));
      await mouse.up();
      assert.deepEqual(await enviadas(pagina), []);
      // Right click: button 2 and no menu.
      await pagina.evaluar(() => {
        window.__menu = null;
        window.addEventListener('contextmenu', (e) => {
          window.__menu = e.defaultPrevented;
        });
      });
      await mouse.click(...en(0.75, 0.25), { button: 'right' });
      assert.deepEqual(await enviadas(pagina), ['boton 2↓', 'boton 2↑']);
      assert.equal(await pagina.evaluar(() => window.__menu), true);
    } finally {
      await pagina.cerrar();
    }
  });

  it('"Desconectar" suelta antes lo sostenido; un fin del otro lado lo olvida sin mandar', async () => {
    const pagina = await sesionConImagen();
    const { mouse, keyboard } = pagina.page;
    try {
      const [x, y] = await pagina.evaluar(() => {
        const { left, top, width, height } = document.getElementById('pantalla').getBoundingClientRect();
        return [left + width / 2, top + height / 2];
      });
      await mouse.move(x, y);
      await mouse.down();
      await keyboard.down('KeyA');
      await enviadas(pagina);
      await pagina.evaluar(() => document.getElementById('desconectar').click());
      await pagina.esperar(visible, 'inicio');
      const tras = await enviadas(pagina);
      assert.deepEqual(tras.slice(0, 3), ['KeyA↑', 'boton 0↑', 'desconectar']);
      await mouse.up();
      await keyboard.up('KeyA');

      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      await keyboard.down('KeyZ');
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo cerró la conexión.'));
      await pagina.esperar(visible, 'inicio');
      await keyboard.up('KeyZ');
      const fin = await enviadas(pagina);
      assert.deepEqual(fin.filter((e) => e.startsWith('Key')), ['KeyZ↓']);
    } finally {
      await pagina.cerrar();
    }
  });

  it('Ctrl+Alt+Supr y pantalla completa, con el foco de vuelta en el lienzo', async () => {
    const pagina = await sesionConImagen({ respuestas: { conectar: sesionAbierta({ ctrlAltSupr: true }), ctrl_alt_supr: { rechazo: 'no hay servicio' } } });
    try {
      assert.equal(await pagina.evaluar(visible, 'ctrl-alt-supr'), true);
      const foco = () => document.activeElement?.id;
      await pagina.page.click('#ctrl-alt-supr');
      await pagina.esperar(() => document.activeElement?.id === 'pantalla');
      assert.deepEqual(await enviadas(pagina), ['ctrl_alt_supr']);
      assert.ok((await pagina.evaluar(() => window.__tolvaPrueba.avisos)).some((a) => a.startsWith('no se pudo pedir Ctrl+Alt+Supr')));
      await pagina.page.click('#pantalla-completa');
      await pagina.esperar(() => window.__tolvaPrueba.ventana.pantallaCompleta === true);
      assert.equal(await pagina.evaluar(foco), 'pantalla');
      await pagina.page.click('#pantalla-completa');
      await pagina.esperar(() => window.__tolvaPrueba.ventana.pantallaCompleta === false);
    } finally {
      await pagina.cerrar();
    }
  });
});
