// The remote screen in headless Chromium: real H.264 and JPEG frames from the host's
// encoders through the three channels, checked on the canvas.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, conectarDesdeFormulario, leerCuadros, sesionAbierta, visible } from './entorno.mjs';
import { casos, comprobarMuestras } from './casos_pantalla.mjs';

const cuadros = leerCuadros();
const suite = chromiumDeLaSuite();

const abrir = (ajustes, opciones) => suite.abrir(ajustes, opciones);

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

// Annex B unit without its sequence parameter set.
function sinSps(b64) {
  const u = Buffer.from(b64, 'base64');
  const inicios = [];
  for (let i = 0; i + 3 < u.length; i++)
    if (u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1) inicios.push(i > 0 && u[i - 1] === 0 ? i - 1 : i);
  const partes = inicios.map((ini, n) => u.subarray(ini, inicios[n + 1] ?? u.length));
  const tipo = (p) => p[p[2] === 1 ? 3 : 4] & 0x1f;
  return Buffer.concat(partes.filter((p) => tipo(p) !== 7)).toString('base64');
}

const llamadas = (comando) => window.__tolvaPrueba.llamadas(comando).length;
const enviar = ([clase, b64]) => window.__tolvaPrueba.cuadro(clase, b64);
const texto = (id) => document.getElementById(id).textContent;

async function sesionEnCurso(pagina) {
  await conectarDesdeFormulario(pagina);
  await pagina.esperar(visible, 'sesion');
}

describe('pantalla remota en Chromium', () => {
  for (const [ajustes, esperado] of [
    [{ sinVideo: true }, 1],
    [{ sinH264: true }, 1],
  ])
    it(`el sondeo pide solo JPEG (1) con ${Object.keys(ajustes)[0]}`, async () => {
      const pagina = await abrir(ajustes);
      try {
        await conectarDesdeFormulario(pagina);
        const codecs = await pagina.evaluar(() => window.__tolvaPrueba.llamadas('conectar')[0].argumentos.codecs);
        assert.equal(codecs, esperado);
      } finally {
        await pagina.cerrar();
      }
    });

  it('los deltas antes de una clave se tiran, con un pedido de clave cada 500 ms a lo sumo', async () => {
    const pagina = await abrir({ respuestas: { conectar: sesionAbierta({ codec: 'h264' }) } }, { reloj: true });
    const { page } = pagina;
    const [clave, d1, d2, d3] = cuadros.h264.cuadros;
    try {
      await sesionEnCurso(pagina);
      for (const d of [d1, d2, d3]) await pagina.evaluar(enviar, [1, d.b64]);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 1);
      await page.clock.runFor(300);
      await pagina.evaluar(enviar, [1, d1.b64]);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 1);
      await page.clock.runFor(300);
      await pagina.evaluar(enviar, [1, d2.b64]);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 2);
      // A key unit without its SPS cannot configure the decoder: dropped, and no request.
      await page.clock.runFor(600);
      await pagina.evaluar(enviar, [2, sinSps(clave.b64)]);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 2);
      assert.deepEqual(await pagina.evaluar(() => window.__tolvaPrueba.trozos), []);
      await pagina.evaluar(enviar, [2, clave.b64]);
      await pagina.evaluar(enviar, [1, d1.b64]);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 2);
      assert.deepEqual(await pagina.evaluar(() => window.__tolvaPrueba.trozos), ['key', 'delta']);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 2);
      await comprobarMuestras(pagina, d1.muestras, 'primer delta tras la clave');
    } finally {
      await pagina.cerrar();
    }
  });

  it('la línea de medidas: cuadros y Mbit/s, pantalla quieta, directa', async () => {
    const pagina = await abrir(
      { respuestas: { conectar: sesionAbierta({ porServidor: true }) } },
      { reloj: true },
    );
    const [rojo] = cuadros.jpeg;
    try {
      await sesionEnCurso(pagina);
      await pagina.evaluar(enviar, [0, rojo.b64]);
      await pagina.evaluar(enviar, [0, rojo.b64]);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 2);
      await pagina.page.clock.runFor(1000);
      const mbit = ((2 * Buffer.from(rojo.b64, 'base64').length * 8) / 1e6).toFixed(1);
      assert.equal(await pagina.evaluar(texto, 'medidas'), `JPEG · 160×100 · 2 cps · ${mbit} Mbit/s · por el servidor`);
      await pagina.evaluar(enviar, [3, '']);
      await pagina.page.clock.runFor(1000);
      assert.equal(await pagina.evaluar(texto, 'medidas'), 'JPEG · 160×100 · pantalla quieta · directa');
    } finally {
      await pagina.cerrar();
    }
  });

  it('un fin que llega antes de la respuesta de conectar cierra la vista de la sesión', async () => {
    const pagina = await abrir({ retenidos: ['conectar'] });
    try {
      await conectarDesdeFormulario(pagina);
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo cerró la conexión.'));
      await pagina.evaluar((s) => window.__tolvaPrueba.responderA('conectar', s), sesionAbierta());
      await pagina.esperar(
        () =>
          document.getElementById('sesion').hidden &&
          !document.getElementById('inicio').hidden &&
          document.getElementById('error-conectar').textContent === 'El otro equipo cerró la conexión.',
      );
      assert.equal(await pagina.evaluar(texto, 'conectar'), 'Conectar');
      assert.equal(await pagina.evaluar(llamadas, 'desconectar'), 1);
    } finally {
      await pagina.cerrar();
    }
  });

  it('"Desconectar" muestra "Cerraste la sesión." una vez aunque el canal de fin también avise', async () => {
    const pagina = await abrir({ retenidos: ['desconectar'] });
    try {
      await sesionEnCurso(pagina);
      await pagina.evaluar(() => {
        window.__tolvaPrueba.ventana.pantallaCompleta = true;
        document.getElementById('desconectar').click();
      });
      await pagina.esperar(() => window.__tolvaPrueba.retenidosPendientes('desconectar') === 1);
      await pagina.evaluar(() => window.__tolvaPrueba.fin('Cerraste la sesión.'));
      await pagina.esperar(() => window.__tolvaPrueba.retenidosPendientes('desconectar') === 2);
      await pagina.evaluar(() => {
        window.__tolvaPrueba.responderA('desconectar', null);
        window.__tolvaPrueba.responderA('desconectar', null);
      });
      await pagina.esperar(() => document.getElementById('sesion').hidden);
      assert.equal(await pagina.evaluar(texto, 'error-conectar'), 'Cerraste la sesión.');
      // The end handler ran once: one desconectar from the button, one from the handler.
      assert.equal(await pagina.evaluar(llamadas, 'desconectar'), 2);
      assert.equal(await pagina.evaluar(() => window.__tolvaPrueba.ventana.pantallaCompleta), false);
    } finally {
      await pagina.cerrar();
    }
  });

  it('el aviso de bloqueo sigue al motivo del anfitrión', async () => {
    const pagina = await abrir();
    try {
      await sesionEnCurso(pagina);
      await pagina.evaluar(() => window.__tolvaPrueba.evento({ tipo: 'bloqueo', motivo: 'administrador' }));
      assert.match(await pagina.evaluar(texto, 'bloqueo-sesion'), /^Esa ventana es de administrador/);
      assert.equal(await pagina.evaluar(visible, 'bloqueo-sesion'), true);
      await pagina.evaluar(() => window.__tolvaPrueba.evento({ tipo: 'bloqueo', motivo: 'protegida' }));
      assert.match(await pagina.evaluar(texto, 'bloqueo-sesion'), /^Windows le está mostrando/);
      await pagina.evaluar(() => window.__tolvaPrueba.evento({ tipo: 'bloqueo', motivo: 'ninguno' }));
      assert.equal(await pagina.evaluar(visible, 'bloqueo-sesion'), false);
    } finally {
      await pagina.cerrar();
    }
  });

  it('tras tres claves que el decodificador no puede, la sesión se reabre pidiendo solo JPEG', async () => {
    // The clock stands still, so the three failures fall inside one 500 ms window.
    const pagina = await abrir(
      { decodificadorRoto: true, respuestas: { conectar: sesionAbierta({ codec: 'h264' }) } },
      { reloj: true },
    );
    const [clave] = cuadros.h264.cuadros;
    const [rojo] = cuadros.jpeg;
    try {
      await sesionEnCurso(pagina);
      const primera = await pagina.evaluar(() => window.__tolvaPrueba.sesion());
      for (let n = 1; n <= 3; n++) {
        await pagina.evaluar(enviar, [2, clave.b64]);
        await pagina.esperar((k) => window.__tolvaPrueba.avisos.filter((a) => a.startsWith('el video se perdió')).length === k, n);
      }
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('conectar').length === 2);
      const invocadas = await pagina.evaluar(() => window.__tolvaPrueba.invocaciones.map((i) => i.comando));
      assert.deepEqual(invocadas.slice(invocadas.indexOf('conectar')), ['conectar', 'pedir_clave', 'desconectar', 'conectar']);
      const segunda = await pagina.evaluar(() => window.__tolvaPrueba.llamadas('conectar')[1].argumentos);
      assert.equal(segunda.codecs, 1);
      assert.equal(segunda.destino, '192.168.1.30');
      assert.equal(segunda.codigo, '654321');
      assert.equal(await pagina.evaluar(visible, 'sesion'), true);
      assert.equal(await pagina.evaluar(visible, 'aviso-video'), true);
      assert.match(await pagina.evaluar(texto, 'aviso-video'), /JPEG/);
      // The old session's end changes nothing; the new one draws its JPEG.
      await pagina.evaluar((n) => window.__tolvaPrueba.enviar(n, 'Cerraste la sesión.'), primera.fin);
      await pagina.evaluar(enviar, [0, rojo.b64]);
      await pagina.esperar(() => window.__tolvaPrueba.dibujos.length === 1);
      await comprobarMuestras(pagina, rojo.muestras, 'JPEG de la sesión nueva');
      assert.equal(await pagina.evaluar(visible, 'sesion'), true);
      // JPEG only from then on, also for the next session.
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(() => document.getElementById('sesion').hidden);
      assert.equal(await pagina.evaluar(visible, 'aviso-video'), false);
      await conectarDesdeFormulario(pagina, '192.168.1.30', '111222');
      await pagina.esperar(() => window.__tolvaPrueba.llamadas('conectar').length === 3);
      assert.equal(await pagina.evaluar(() => window.__tolvaPrueba.llamadas('conectar')[2].argumentos.codecs), 1);
      assert.equal(await pagina.evaluar(llamadas, 'pedir_clave'), 1);
    } finally {
      await pagina.cerrar();
    }
  });
});
