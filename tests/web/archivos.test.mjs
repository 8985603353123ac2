// The session's files panel in headless Chromium: one listing outstanding at a time, paths
// joined with the host's separator, sizes, fetching, the merge of transfer reports, and
// sending by dialog or by a drop on the window.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chromiumDeLaSuite, conectarDesdeFormulario, sesionAbierta, visible } from './entorno.mjs';

const suite = chromiumDeLaSuite();

async function enSesion(ajustes = {}, opciones) {
  const pagina = await suite.abrir(ajustes, opciones);
  await conectarDesdeFormulario(pagina);
  await pagina.esperar(visible, 'sesion');
  return pagina;
}

const llamadas = (comando) => window.__tolvaPrueba.llamadas(comando).map((l) => l.argumentos);
const evento = (ev) => window.__tolvaPrueba.evento(ev);
const carpeta = (ruta, entradas, cambios = {}) => ({ tipo: 'carpeta', ruta, padre: '', entradas, error: '', ...cambios });
const archivo = (nombre, tamano) => ({ nombre, carpeta: false, tamano });
const filas = () =>
  [...document.querySelectorAll('#lista-carpeta li')].map((li) => ({
    texto: li.textContent,
    ayuda: li.querySelector('button')?.title ?? null,
  }));
const transferencias = () =>
  [...document.querySelectorAll('#lista-transferencias li')].map((li) => ({
    estado: li.dataset.estado,
    nombre: li.querySelector('.nombre-entrada').textContent,
    ayuda: li.querySelector('.nombre-entrada').title,
    botones: [...li.querySelectorAll('button')].map((b) => b.textContent),
    barra: li.querySelector('.relleno')?.style.width ?? null,
    detalle: li.querySelector('.detalle').textContent,
  }));

describe('panel de archivos', () => {
  it('carpetas: una lista pedida a la vez, la de arriba, la vacía y los errores', async () => {
    const pagina = await enSesion({ retenidos: ['pedir_carpeta'] });
    const pedidas = () => pagina.evaluar(llamadas, 'pedir_carpeta');
    try {
      await pagina.page.click('#boton-archivos');
      assert.deepEqual(await pedidas(), [{ ruta: '' }]);
      assert.equal(await pagina.evaluar(() => document.getElementById('lista-carpeta').dataset.ocupada), 'true');
      await pagina.evaluar(evento, carpeta('C:\\Users\\ana', [{ nombre: 'Documentos', carpeta: true, tamano: 0 }, archivo('notas.txt', 999)], { padre: 'C:\\Users' }));
      assert.deepEqual(await pagina.evaluar(filas), [
        { texto: 'Documentos', ayuda: 'Abrir Documentos' },
        { texto: 'notas.txt999 B', ayuda: 'Traer a Descargas › Brena Tolva' },
      ]);
      assert.deepEqual(await pagina.evaluar(() => [document.getElementById('carpeta-actual').textContent, document.getElementById('carpeta-arriba').disabled]), ['C:\\Users\\ana', false]);

      // A second click while a listing is outstanding asks nothing.
      await pagina.page.click('#lista-carpeta [title="Abrir Documentos"]');
      await pagina.page.click('#carpeta-arriba');
      assert.deepEqual(await pedidas(), [{ ruta: '' }, { ruta: 'C:\\Users\\ana\\Documentos' }]);
      // A failed listing keeps the folder shown, with the error below it.
      await pagina.evaluar(evento, carpeta('C:\\Users\\ana\\Documentos', [], { padre: 'C:\\Users\\ana', error: 'No se puede abrir esa carpeta.' }));
      assert.deepEqual((await pagina.evaluar(filas)).map((f) => f.texto), ['Documentos', 'notas.txt999 B']);
      assert.deepEqual(await pagina.evaluar(() => [document.getElementById('nota-carpeta').textContent, document.getElementById('carpeta-actual').textContent]), ['No se puede abrir esa carpeta.', 'C:\\Users\\ana']);

      await pagina.page.click('#carpeta-arriba');
      assert.deepEqual((await pedidas()).at(-1), { ruta: 'C:\\Users' });
      await pagina.evaluar(evento, carpeta('C:\\', []));
      assert.deepEqual(await pagina.evaluar(filas), [{ texto: 'Esta carpeta está vacía.', ayuda: null }]);
      assert.deepEqual(await pagina.evaluar(() => [document.getElementById('nota-carpeta').hidden, document.getElementById('carpeta-arriba').disabled]), [true, true]);

      // Closing and opening again asks for nothing.
      await pagina.page.click('#cerrar-archivos');
      assert.equal(await pagina.evaluar(visible, 'panel-archivos'), false);
      await pagina.page.click('#boton-archivos');
      assert.equal((await pedidas()).length, 3);

      // A listing still outstanding when the session ends does not hold up the next session's.
      await pagina.evaluar(evento, carpeta('C:\\', [{ nombre: 'Windows', carpeta: true, tamano: 0 }]));
      await pagina.page.click('#lista-carpeta [title="Abrir Windows"]');
      assert.equal((await pedidas()).length, 4);
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(visible, 'inicio');
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      await pagina.page.click('#boton-archivos');
      assert.deepEqual((await pedidas()).slice(3), [{ ruta: 'C:\\Windows' }, { ruta: '' }]);
    } finally {
      await pagina.cerrar();
    }
  });

  it('la primera lista con error muestra solo el error; un pedido que falla se avisa y deja pedir otra vez', async () => {
    const pagina = await enSesion({ respuestas: { pedir_carpeta: { rechazo: 'La sesión ya terminó.' } } });
    try {
      await pagina.page.click('#boton-archivos');
      await pagina.esperar(visible, 'nota-carpeta');
      assert.equal(await pagina.evaluar(() => document.getElementById('nota-carpeta').textContent), 'La sesión ya terminó.');
      // Showing the failure asks for nothing more.
      assert.equal((await pagina.evaluar(llamadas, 'pedir_carpeta')).length, 1);
      await pagina.evaluar(() => (window.__tolvaPrueba.respuestas.pedir_carpeta = null));
      await pagina.page.click('#cerrar-archivos');
      await pagina.page.click('#boton-archivos');
      assert.equal((await pagina.evaluar(llamadas, 'pedir_carpeta')).length, 2);
      await pagina.evaluar(evento, carpeta('/home/ana', [], { error: 'Permiso denegado.' }));
      assert.deepEqual(await pagina.evaluar(filas), []);
      assert.equal(await pagina.evaluar(() => document.getElementById('nota-carpeta').textContent), 'Permiso denegado.');
    } finally {
      await pagina.cerrar();
    }
  });

  it('cada archivo se trae por su ruta, unida con el separador del otro equipo', async () => {
    const pagina = await enSesion({ respuestas: { traer_archivo: 1 } });
    try {
      await pagina.page.click('#boton-archivos');
      for (const [ruta, esperada] of [
        ['C:\\Users\\ana', 'C:\\Users\\ana\\a.txt'],
        ['C:\\', 'C:\\a.txt'],
        ['/home/ana', '/home/ana/a.txt'],
        ['/', '/a.txt'],
        ['C:/Users\\ana', 'C:/Users\\ana/a.txt'],
        ['\\\\servidor\\compartida\\', '\\\\servidor\\compartida\\a.txt'],
      ]) {
        await pagina.evaluar(evento, carpeta(ruta, [archivo('a.txt', 10)]));
        await pagina.page.click('#lista-carpeta button');
        await pagina.esperar((r) => window.__tolvaPrueba.llamadas('traer_archivo').at(-1)?.argumentos.ruta === r, esperada, { que: `${ruta} → ${esperada}` });
      }
    } finally {
      await pagina.cerrar();
    }
  });

  // Sizes in the page's language: the first Spanish the browser prefers, else es-419.
  for (const [idioma, decimal, grande] of [
    [undefined, ['1.5 KB', '1.3 GB'], '3,072 TB'],
    ['es-ES', ['1,5 KB', '1,3 GB'], '3072 TB'],
  ])
    it(`tamaños en ${idioma ?? 'un navegador sin español'}`, async () => {
      const tamanos = [
        [0, '0 B'],
        [999, '999 B'],
        [1000, '1 KB'],
        [1536, decimal[0]],
        [10 * 1024, '10 KB'],
        [999 * 1024 * 1024, '999 MB'],
        [1.25 * 1024 ** 3, decimal[1]],
        [3 * 1024 ** 5, grande],
      ];
      const pagina = await enSesion({}, { idioma });
      try {
        await pagina.page.click('#boton-archivos');
        await pagina.evaluar(evento, carpeta('/', tamanos.map(([n], i) => archivo(`f${i}`, n))));
        const vistos = await pagina.evaluar(() => [...document.querySelectorAll('#lista-carpeta .tamano')].map((t) => t.textContent));
        assert.deepEqual(vistos, tamanos.map(([, t]) => t));
      } finally {
        await pagina.cerrar();
      }
    });

  it('las transferencias: la traída se ve al instante, los avisos de la app se unen por id, y la lista va de la última a la primera', async () => {
    const pagina = await enSesion({ respuestas: { traer_archivo: 7, conectar: sesionAbierta({ nombre: 'portatil-luis' }) } });
    try {
      await pagina.page.click('#boton-archivos');
      assert.equal(await pagina.evaluar(visible, 'sin-transferencias'), true);
      await pagina.evaluar(evento, carpeta('/home/luis', [archivo('<b id="x">informe</b>.pdf', 2048)]));
      await pagina.page.click('#lista-carpeta button');
      await pagina.esperar(() => document.querySelectorAll('#lista-transferencias li').length === 1);
      assert.deepEqual(await pagina.evaluar(transferencias), [
        { estado: 'avance', nombre: '↓ <b id="x">informe</b>.pdf', ayuda: 'De portatil-luis', botones: ['×'], barra: '0%', detalle: '0 % · 0 B de 2 KB' },
      ]);
      assert.equal(await pagina.evaluar(visible, 'sin-transferencias'), false);
      // The app's reports for the same id: the direction and the name stay.
      await pagina.evaluar(evento, { tipo: 'archivo', id: 7, nombre: '', haciaAlla: true, estado: 'avance', hecho: 1229, total: 2048, ruta: null, error: null });
      // A file sent to the host, reported afterwards.
      await pagina.evaluar(evento, { tipo: 'archivo', id: 8, nombre: 'foto.jpg', haciaAlla: true, estado: 'avance', hecho: 0, total: 0, ruta: null, error: null });
      assert.deepEqual((await pagina.evaluar(transferencias)).map((t) => [t.nombre, t.barra, t.detalle]), [
        ['↑ foto.jpg', '0%', '0 % · 0 B de 0 B'],
        ['↓ <b id="x">informe</b>.pdf', '60.0098%', '60 % · 1.2 KB de 2 KB'],
      ]);
      await pagina.page.click('#lista-transferencias li:nth-child(2) button');
      assert.deepEqual(await pagina.evaluar(llamadas, 'cancelar_archivo'), [{ id: 7 }]);

      // A finished transfer is all done, whatever the last progress said.
      await pagina.evaluar(evento, { tipo: 'archivo', id: 7, nombre: 'informe.pdf', haciaAlla: false, estado: 'listo', hecho: 1229, total: 1229, ruta: '/home/ana/Descargas/Brena Tolva/informe.pdf', error: null });
      await pagina.evaluar(evento, { tipo: 'archivo', id: 8, nombre: 'foto.jpg', haciaAlla: true, estado: 'fallo', hecho: 0, total: 0, ruta: null, error: null });
      await pagina.evaluar(evento, { tipo: 'archivo', id: 9, nombre: 'video.mp4', haciaAlla: true, estado: 'listo', hecho: 0, total: 0, ruta: null, error: null });
      await pagina.evaluar(evento, { tipo: 'archivo', id: 10, nombre: '', haciaAlla: true, estado: 'fallo', hecho: 0, total: 0, ruta: null, error: 'Cancelaste el envío.' });
      assert.deepEqual(await pagina.evaluar(transferencias), [
        { estado: 'fallo', nombre: '↑ archivo', ayuda: 'A portatil-luis', botones: [], barra: null, detalle: 'Cancelaste el envío.' },
        { estado: 'listo', nombre: '↑ video.mp4', ayuda: 'A portatil-luis', botones: [], barra: '100%', detalle: 'Llegó a portatil-luis, en Descargas › Brena Tolva' },
        { estado: 'fallo', nombre: '↑ foto.jpg', ayuda: 'A portatil-luis', botones: [], barra: null, detalle: 'No se pudo.' },
        { estado: 'listo', nombre: '↓ informe.pdf', ayuda: 'De portatil-luis', botones: ['Mostrar'], barra: '100%', detalle: 'Está en tus Descargas › Brena Tolva' },
      ]);
      await pagina.page.click('#lista-transferencias button:text-is("Mostrar")');
      assert.deepEqual(await pagina.evaluar(llamadas, 'mostrar_archivo'), [{ ruta: '/home/ana/Descargas/Brena Tolva/informe.pdf' }]);
      assert.equal(await pagina.evaluar(() => document.querySelectorAll('#x, #panel-archivos b').length), 0);

      // The next session starts with an empty panel.
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(visible, 'inicio');
      await conectarDesdeFormulario(pagina);
      await pagina.esperar(visible, 'sesion');
      assert.deepEqual([await pagina.evaluar(visible, 'panel-archivos'), await pagina.evaluar(transferencias)], [false, []]);
    } finally {
      await pagina.cerrar();
    }
  });

  it('mandar: el diálogo de la app, y lo que se suelta sobre la ventana solo si ese equipo recibe archivos', async () => {
    const sinArchivos = await enSesion({ respuestas: { conectar: sesionAbierta({ archivos: false }) } });
    try {
      assert.deepEqual(await sinArchivos.evaluar(() => [document.getElementById('boton-archivos').disabled, document.getElementById('boton-archivos').title]), [true, 'Ese equipo tiene una versión de Brena Tolva sin archivos.']);
      await sinArchivos.evaluar(() => {
        window.__tolvaPrueba.soltar('entrar', []);
        window.__tolvaPrueba.soltar('soltar', ['/tmp/a.txt']);
      });
      assert.equal(await sinArchivos.evaluar(visible, 'soltar'), false);
      assert.deepEqual(await sinArchivos.evaluar(llamadas, 'mandar_soltados'), []);
    } finally {
      await sinArchivos.cerrar();
    }

    const pagina = await enSesion({
      retenidos: ['elegir_archivos'],
      respuestas: { mandar_soltados: 2, conectar: sesionAbierta({ nombre: 'portatil-luis' }) },
    });
    try {
      await pagina.evaluar(() => window.__tolvaPrueba.soltar('entrar', []));
      assert.deepEqual(await pagina.evaluar(() => [!document.getElementById('soltar').hidden, document.getElementById('soltar').textContent]), [true, 'Suelta para mandar a portatil-luis']);
      await pagina.evaluar(() => window.__tolvaPrueba.soltar('salir', []));
      assert.equal(await pagina.evaluar(visible, 'soltar'), false);
      await pagina.evaluar(() => {
        window.__tolvaPrueba.soltar('sobre', []);
        window.__tolvaPrueba.soltar('soltar', ['/tmp/a.txt', '/tmp/b.txt']);
      });
      await pagina.esperar(visible, 'panel-archivos');
      assert.equal(await pagina.evaluar(visible, 'soltar'), false);
      assert.deepEqual(await pagina.evaluar(llamadas, 'mandar_soltados'), [{}]);

      await pagina.page.click('#elegir-archivos');
      assert.equal(await pagina.evaluar(() => document.getElementById('elegir-archivos').disabled), true);
      await pagina.evaluar(() => window.__tolvaPrueba.rechazarA('elegir_archivos', 'Las carpetas no se pueden mandar todavía: elige archivos.'));
      await pagina.esperar(() => !document.getElementById('elegir-archivos').disabled);
      assert.equal(await pagina.evaluar(() => document.getElementById('nota-carpeta').textContent), 'Las carpetas no se pueden mandar todavía: elige archivos.');

      // After the session no drop is taken.
      await pagina.evaluar(() => window.__tolvaPrueba.fin('El otro equipo dejó de compartir.'));
      await pagina.esperar(visible, 'inicio');
      await pagina.evaluar(() => window.__tolvaPrueba.soltar('soltar', ['/tmp/c.txt']));
      assert.equal((await pagina.evaluar(llamadas, 'mandar_soltados')).length, 1);
    } finally {
      await pagina.cerrar();
    }
  });
});
